/*
 * Saves raw and RGB images as OpenEXR files and checks what the OpenEXR library's own reader finds
 * in them: channel names and types, header attributes and pixel values. A fixture gives a test its
 * own scratch directory. Most tests follow one path: fill an image with known values, call
 * save_exr, load the file through read_exr, then compare with the image still in memory. Others
 * cover saves that must fail without touching existing files, the text printed by an external
 * header tool, and saves made while another thread is blitting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include <unistd.h>

#include <ImfChannelList.h>
#include <ImfCompressionAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfIntAttribute.h>
#include <ImfStringAttribute.h>

#include "image_raw.h"
#include "image_rgb.h"
#include "param.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace
{

// a scratch directory per test program run
class exr_test : public testing::Test
{
protected:
  fs::path dir;
  void SetUp() override
  {
    // The process id and the test's name keep test programs running at the same time, and tests
    // within one program, out of each other's files.
    dir = fs::temp_directory_path() / ("qx-test-exr-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override
  {
    // The error_code overload reports failure instead of throwing, so a directory that cannot be
    // removed does not fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Only builds the path: nothing is created, so a name with subdirectories points into
  // directories that do not exist, which the failure tests rely on.
  std::string file(const std::string &name) const
  {
    return (dir / name).string();
  }
};

// what the OpenEXR library's reader finds in a file
struct exr_contents
{
  int width = 0, height = 0;
  // The type as stored in the file. The two maps below hold converted data, so a channel written
  // as half floats would still fill floats and only show up here.
  std::map<std::string, Imf::PixelType> channels;
  // Pixel (x, y) is at index y * width + x, with y counted as in the file.
  std::map<std::string, std::vector<uint32_t>> uints;
  std::map<std::string, std::vector<float>> floats;
  // A copy, so attributes can still be looked up after the reader in read_exr is gone.
  Imf::Header header;
};

// Loads a whole file in three steps: list the channels, allocate a vector for each, then let the
// library decode straight into those vectors. A file that cannot be opened makes the library
// throw, which fails the calling test.
exr_contents read_exr(const std::string &filename)
{
  exr_contents r;
  Imf::InputFile in(filename.c_str());
  r.header = in.header();
  const Imath::Box2i dw = in.header().dataWindow();
  // The slices below take the start of each vector as pixel (0, 0), which only holds for a data
  // window that starts at the origin. The window's maximum is inclusive, hence the + 1 in the
  // sizes.
  EXPECT_EQ(dw.min.x, 0);
  EXPECT_EQ(dw.min.y, 0);
  r.width = dw.max.x - dw.min.x + 1;
  r.height = dw.max.y - dw.min.y + 1;
  const std::size_t n = std::size_t(r.width) * std::size_t(r.height);
  Imf::FrameBuffer fb;
  for (auto c = in.header().channels().begin(); c != in.header().channels().end(); ++c)
  {
    r.channels[c.name()] = c.channel().type;
    EXPECT_EQ(c.channel().xSampling, 1);
    EXPECT_EQ(c.channel().ySampling, 1);
  }
  // slices only once all vectors exist, so that their storage stays put
  for (const auto &c : r.channels)
  {
    if (c.second == Imf::UINT)
    {
      // A filler that fill_raw does not produce in these tests, so a pixel the reader left alone
      // shows up as a mismatch rather than as a plausible zero. The float filler below serves the
      // same end.
      r.uints[c.first].assign(n, 0xDEADBEEFu);
    }
    else
    {
      r.floats[c.first].assign(n, -12345.0f);
    }
  }
  for (auto &u : r.uints)
  {
    // Strides are in bytes: 4 from one pixel to the next and 4 * width from one row to the next,
    // so rows are packed without padding.
    fb.insert(u.first, Imf::Slice(Imf::UINT, reinterpret_cast<char *>(u.second.data()), 4, 4 * std::size_t(r.width)));
  }
  for (auto &f : r.floats)
  {
    fb.insert(f.first, Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(f.second.data()), 4, 4 * std::size_t(r.width)));
  }
  // The frame buffer holds bare pointers into r's vectors, so they must not be resized between
  // here and the end of readPixels.
  in.setFrameBuffer(fb);
  in.readPixels(dw.min.y, dw.max.y);
  return r;
}

// Builds the expected value for exr_contents::channels. As it is a map, the order in which names
// are listed does not matter.
std::map<std::string, Imf::PixelType> channel_set(std::initializer_list<const char *> floats, std::initializer_list<const char *> uints)
{
  std::map<std::string, Imf::PixelType> m;
  for (auto f : floats) m[f] = Imf::FLOAT;
  for (auto u : uints) m[u] = Imf::UINT;
  return m;
}

// Compares representations, since == would accept -0.0 for 0.0 and would reject a NaN that was
// kept exactly.
bool same_bits(float a, float b)
{
  return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// a parameter text with the features that must survive: several lines,
// quotes, a long number and non-ASCII text
const std::string metadata =
  "program = \"quellorax-3\"\n"
  "version = \"1.2\"\n"
  "location.real = \"-1.7499999999999999999999999999999999999999999999999999999999999999999998\"\n"
  "location.zoom = \"1e400\"\n"
  "render.filename = \"caf\xC3\xA9\"\n";

// a raw image whose every entry differs, with the special values that a
// file must keep bit for bit
void fill_raw(image_raw &img)
{
  // The special values below go to pixels 1 to 3, so an image with the channels concerned needs at
  // least four pixels; 2x2 is the smallest one used here.
  const coord_t n = img.width * img.height;
  for (coord_t z = 0; z < n; ++z)
  {
    // A channel the image was created without has a null pointer and is skipped, so the same
    // function serves images with any set of channels.
    if (img.R) img.R[z] = 0.25f * float(z);
    if (img.G) img.G[z] = 1.0f / float(z + 3);
    if (img.B) img.B[z] = -float(z);
    if (img.N0) img.N0[z] = uint32_t(1024 + 7 * z);
    if (img.N1) img.N1[z] = uint32_t(z);
    if (img.NF) img.NF[z] = float(z) / float(n);
    if (img.T) img.T[z] = -0.5f + float(z) / float(n);
    if (img.DEX) img.DEX[z] = 1e-30f * float(z + 1);
    if (img.DEY) img.DEY[z] = -1e30f * float(z + 1);
  }
  // a pixel that did not escape, and special floats
  if (img.N0) img.N0[1] = 0xFFFFFFFFu;
  // Both words of pixel 1 are all ones, so the mark for not having escaped is there whether the
  // file gets N alone or N0 and N1.
  if (img.N1) img.N1[1] = 0xFFFFFFFFu;
  if (img.DEX) img.DEX[2] = std::numeric_limits<float>::infinity();
  if (img.DEY) img.DEY[2] = -0.0f;
  if (img.NF) img.NF[3] = std::numeric_limits<float>::denorm_min();
}

// Sets found to false both when the attribute is missing and when it has another type. Tests use
// this to prove the type, by asking for the wrong one and expecting nothing.
int int_attribute(const Imf::Header &h, const char *name, bool &found)
{
  const auto *a = h.findTypedAttribute<Imf::IntAttribute>(name);
  found = a != nullptr;
  return a ? a->value() : 0;
}

// The result is empty for a missing attribute as well as for an empty one; found tells the two
// apart.
std::string string_attribute(const Imf::Header &h, const char *name, bool &found)
{
  const auto *a = h.findTypedAttribute<Imf::StringAttribute>(name);
  found = a != nullptr;
  return a ? a->value() : std::string();
}

}

// Steps maxiters across two limits. Iterations is an int up to 2147482621 and a decimal string
// from 2147482622 on. Counts share one 32-bit channel N up to 4294966269, which is 4294967293 with
// the bias of 1024 added; one more gives 4294967294 and the file switches to N0 and N1.
TEST_F(exr_test, raw_iteration_attributes_and_count_channels)
{
  struct iter_case
  {
    count_t maxiters;
    bool int_iterations;   // else a string of the decimal digits
    bool split;            // N0 and N1, else N
  };
  const iter_case cases[] =
  {
    { 1024, true, false },
    { 0, true, false },
    { 2147482621, true, false },
    { 2147482622, false, false },
    { 2147483647, false, false },
    { 4294966269, false, false },
    { 4294966270, false, true },
    { 1000000000000000000, false, true },
  };
  // The same image serves all cases: only the maxiters passed to save_exr decides the layout, not
  // the counts actually stored in the pixels.
  image_raw img(7, 5, Channels_all);
  fill_raw(img);
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "maxiters " << c.maxiters);
    const std::string name = file("raw-" + std::to_string(c.maxiters) + ".exr");
    ASSERT_TRUE(img.save_exr(name, Channels_all, c.maxiters, 2, metadata));
    const exr_contents r = read_exr(name);
    EXPECT_EQ(r.width, 7);
    EXPECT_EQ(r.height, 5);

    bool found = false;
    const int bias = int_attribute(r.header, "IterationsBias", found);
    EXPECT_TRUE(found);
    EXPECT_EQ(bias, 1024);
    if (c.int_iterations)
    {
      const int it = int_attribute(r.header, "Iterations", found);
      EXPECT_TRUE(found);
      EXPECT_EQ(it, c.maxiters);
      // Asking for the other type shows that the attribute exists in one form only.
      string_attribute(r.header, "Iterations", found);
      EXPECT_FALSE(found);
    }
    else
    {
      const std::string it = string_attribute(r.header, "Iterations", found);
      EXPECT_TRUE(found);
      EXPECT_EQ(it, std::to_string(c.maxiters));
      int_attribute(r.header, "Iterations", found);
      EXPECT_FALSE(found);
    }
    // The text has line breaks, quotes and bytes outside ASCII, so equality shows that none of
    // them is escaped or cut off. found is tested in a statement of its own because the call sets
    // it.
    EXPECT_EQ(string_attribute(r.header, "Quellorax3", found), metadata);
    EXPECT_TRUE(found);
    EXPECT_TRUE(r.header.find("BrindleQuellorax2+") == r.header.end());

    if (c.split)
    {
      EXPECT_EQ(r.channels, channel_set({ "R", "G", "B", "NF", "T", "DEX", "DEY" }, { "N0", "N1" }));
    }
    else
    {
      EXPECT_EQ(r.channels, channel_set({ "R", "G", "B", "NF", "T", "DEX", "DEY" }, { "N" }));
    }

    // pixel values come back bit for bit, row y of the file being row y of the image
    int bad = 0;
    // All 7 * 5 pixels. Mismatches are counted, so a broken file gives one failure instead of
    // hundreds.
    for (coord_t z = 0; z < 35; ++z)
    {
      bad += ! same_bits(r.floats.at("R")[z], img.R[z]);
      bad += ! same_bits(r.floats.at("G")[z], img.G[z]);
      bad += ! same_bits(r.floats.at("B")[z], img.B[z]);
      bad += ! same_bits(r.floats.at("NF")[z], img.NF[z]);
      bad += ! same_bits(r.floats.at("T")[z], img.T[z]);
      bad += ! same_bits(r.floats.at("DEX")[z], img.DEX[z]);
      bad += ! same_bits(r.floats.at("DEY")[z], img.DEY[z]);
      if (c.split)
      {
        bad += r.uints.at("N0")[z] != img.N0[z];
        bad += r.uints.at("N1")[z] != img.N1[z];
      }
      else
      {
        // With a single count channel, N carries N0 unchanged and the image's N1 values are left
        // out of the file.
        bad += r.uints.at("N")[z] != img.N0[z];
      }
    }
    EXPECT_EQ(bad, 0);
    if (! c.split)
    {
      // The mark for a pixel that did not escape must come through as it is, without being clamped
      // to maxiters or shifted by the bias.
      EXPECT_EQ(r.uints.at("N")[1], 0xFFFFFFFFu);
    }
  }
}

TEST_F(exr_test, raw_header_has_the_library_defaults)
{
  image_raw img(3, 2, Channels_all);
  fill_raw(img);
  const std::string name = file("defaults.exr");
  ASSERT_TRUE(img.save_exr(name, Channels_all, 100, 1, metadata));
  const exr_contents r = read_exr(name);
  EXPECT_EQ(r.header.compression(), Imf::ZIP_COMPRESSION);
  EXPECT_EQ(r.header.lineOrder(), Imf::INCREASING_Y);
  EXPECT_EQ(r.header.pixelAspectRatio(), 1.0f);
  EXPECT_EQ(r.header.screenWindowCenter(), Imath::V2f(0, 0));
  EXPECT_EQ(r.header.screenWindowWidth(), 1.0f);
  EXPECT_EQ(r.header.displayWindow(), r.header.dataWindow());
}

TEST_F(exr_test, raw_channels_follow_the_image_and_the_request)
{
  // A channel reaches the file only if the image has it and the request names it. The count words
  // also depend on maxiters: below the split the N0 bit yields N and the N1 bit yields nothing. An
  // empty expected set means that the save must fail.
  struct channel_case
  {
    channel_mask_t image_channels, save_channels;
    count_t maxiters;
    std::map<std::string, Imf::PixelType> expected;
  };
  const channel_mask_t de = (1 << Channel_DEX) | (1 << Channel_DEY);
  const channel_case cases[] =
  {
    // the GUI's distance-estimate image saved with every channel requested
    { de, Channels_all, 1024, channel_set({ "DEX", "DEY" }, {}) },
    { Channels_all, Channels_RGB, 1024, channel_set({ "R", "G", "B" }, {}) },
    { Channels_all, Channels_all & ~(1 << Channel_N0), 1024, channel_set({ "R", "G", "B", "NF", "T", "DEX", "DEY" }, {}) },
    // N is the low word's channel; the high word's bit alone selects
    // nothing, and the library refuses a file without channels
    { Channels_all, 1 << Channel_N1, 1024, channel_set({}, {}) },
    { Channels_RGB, 1 << Channel_DEX, 1024, channel_set({}, {}) },
    { Channels_all, (1 << Channel_N0) | (1 << Channel_T), 1024, channel_set({ "T" }, { "N" }) },
    { Channels_all, 1 << Channel_N1, 4294966270, channel_set({}, { "N1" }) },
    { 1 << Channel_N0, Channels_all, 4294966270, channel_set({}, { "N0" }) },
    { (1 << Channel_N0) | (1 << Channel_G), Channels_all, 10, channel_set({ "G" }, { "N" }) },
  };
  int k = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "case " << k);
    image_raw img(4, 3, c.image_channels);
    fill_raw(img);
    const std::string name = file("ch" + std::to_string(k++) + ".exr");
    // There is no file to read back in this case, so the remaining checks are skipped.
    if (c.expected.empty())
    {
      EXPECT_FALSE(img.save_exr(name, c.save_channels, c.maxiters, 1, metadata));
      continue;
    }
    ASSERT_TRUE(img.save_exr(name, c.save_channels, c.maxiters, 1, metadata));
    const exr_contents r = read_exr(name);
    EXPECT_EQ(r.channels, c.expected);
    bool found = false;
    // The bias is written even when the file has no count channel.
    int_attribute(r.header, "IterationsBias", found);
    EXPECT_TRUE(found);
    // Either side can lack DEY: the image may not have it, or the request may leave it out.
    if (img.DEY && r.floats.count("DEY"))
    {
      EXPECT_EQ(r.floats.at("DEY")[5], img.DEY[5]);
    }
  }
}

TEST_F(exr_test, metadata_attributes_only_when_given)
{
  image_raw raw(2, 2, Channels_all);
  image_rgb rgb(2, 2);
  fill_raw(raw);
  rgb.clear();
  struct meta_case { std::string meta, brq; };
  // The four combinations of the two texts being given or empty, which shows that each attribute
  // is written independently of the other.
  const meta_case cases[] = { { "", "" }, { metadata, "" }, { "", "old = 1" }, { "a", "b" } };
  int k = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "case " << k);
    const std::string a = file("m" + std::to_string(k) + "-raw.exr");
    // k advances here, after the raw name has used it, so both files of a case carry the same
    // number.
    const std::string b = file("m" + std::to_string(k++) + "-rgb.exr");
    ASSERT_TRUE(raw.save_exr(a, Channels_all, 1, 1, c.meta, c.brq));
    ASSERT_TRUE(rgb.save_exr(b, 1, c.meta, c.brq));
    for (const auto &name : { a, b })
    {
      const exr_contents r = read_exr(name);
      bool found = false;
      EXPECT_EQ(string_attribute(r.header, "Quellorax3", found), c.meta);
      // An empty text must leave the attribute out altogether, not store an empty string.
      EXPECT_EQ(found, ! c.meta.empty());
      EXPECT_EQ(string_attribute(r.header, "BrindleQuellorax2+", found), c.brq);
      EXPECT_EQ(found, ! c.brq.empty());
    }
  }
}

TEST_F(exr_test, rgb_saves_the_sums_and_copies_save_averages)
{
  const coord_t W = 5, H = 3;
  image_rgb img(W, H);
  img.clear();
  std::vector<float> colour(3 * W * H);
  for (std::size_t k = 0; k < colour.size(); ++k)
  {
    // Multiples of 0.125 up to 5.5 are exact in binary, as are their doubles and halves, so the
    // comparisons below can use equality.
    colour[k] = 0.125f * float(k);
  }
  tile t;
  t.width = W;
  t.height = H;
  t.RGB = colour.data();
  // Blitting the same tile twice makes each sum twice the sample and each count 2, so a sum can be
  // told from a mean.
  img.blit(0, 0, &t);
  img.blit(0, 0, &t);

  const std::string sums = file("sums.exr");
  ASSERT_TRUE(img.save_exr(sums, 3, metadata));
  // The copy divides by the sample count and, with true, reverses the rows.
  const image_rgb avg(img, true);
  const std::string flipped = file("flipped.exr");
  ASSERT_TRUE(avg.save_exr(flipped, 3, metadata));

  const exr_contents s = read_exr(sums);
  const exr_contents f = read_exr(flipped);
  for (const exr_contents *r : { &s, &f })
  {
    EXPECT_EQ(r->width, W);
    EXPECT_EQ(r->height, H);
    EXPECT_EQ(r->channels, channel_set({ "R", "G", "B" }, {}));
    EXPECT_TRUE(r->header.find("Iterations") == r->header.end());
    EXPECT_TRUE(r->header.find("IterationsBias") == r->header.end());
    EXPECT_EQ(r->header.compression(), Imf::ZIP_COMPRESSION);
  }
  const char *names[3] = { "R", "G", "B" };
  for (coord_t y = 0; y < H; ++y)
  for (coord_t x = 0; x < W; ++x)
  for (int c = 0; c < 3; ++c)
  {
    const float sample = colour[3 * (y * W + x) + c];
    // For y = 0, x = 1, c = 0 the sample is colour[3] = 0.375: the sums file holds 0.75 at index
    // 1, the flipped file 0.375 at index 2 * 5 + 1 = 11.
    EXPECT_EQ(s.floats.at(names[c])[y * W + x], 2 * sample);
    // the file's row y is the image's row H - 1 - y
    EXPECT_EQ(f.floats.at(names[c])[(H - 1 - y) * W + x], sample);
  }
}

TEST_F(exr_test, a_flipped_raw_copy_is_written_upside_down)
{
  image_raw img(2, 4, Channels_all);
  fill_raw(img);
  const image_raw copy(img, true);
  const std::string name = file("flip.exr");
  ASSERT_TRUE(copy.save_exr(name, Channels_all, 1024, 2, metadata));
  const exr_contents r = read_exr(name);
  for (coord_t y = 0; y < 4; ++y)
  for (coord_t x = 0; x < 2; ++x)
  {
    // File row 0 is image row 3: index 0 of N must be N0[6] = 1024 + 42 = 1066.
    EXPECT_EQ(r.uints.at("N")[y * 2 + x], img.N0[(3 - y) * 2 + x]);
    EXPECT_TRUE(same_bits(r.floats.at("DEY")[y * 2 + x], img.DEY[(3 - y) * 2 + x]));
  }
}

TEST_F(exr_test, thread_counts_give_the_same_file_contents)
{
  // tall enough for several ZIP blocks
  image_raw img(33, 70, Channels_all);
  fill_raw(img);
  std::vector<uint32_t> first;
  // ZIP packs 16 rows to a block, so 70 rows make five blocks, the last with 6 rows. With 0 the
  // library works in the calling thread.
  for (const int threads : { 0, 1, 8 })
  {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    const std::string name = file("t" + std::to_string(threads) + ".exr");
    ASSERT_TRUE(img.save_exr(name, Channels_all, 5000, threads, metadata));
    const exr_contents r = read_exr(name);
    EXPECT_EQ(r.uints.at("N"), std::vector<uint32_t>(img.N0, img.N0 + 33 * 70));
    EXPECT_EQ(r.floats.at("T"), std::vector<float>(img.T, img.T + 33 * 70));
  }
}

TEST_F(exr_test, failed_writes_return_false)
{
  image_raw raw(6, 4, Channels_all);
  image_rgb rgb(6, 4);
  fill_raw(raw);
  rgb.clear();
  std::vector<std::string> names =
  {
    file("no/such/directory/x.exr"),
    dir.string(),   // a directory
    "",
  };
  // a device whose writes fail with "no space left": the error only shows
  // when buffered data is flushed
  if (fs::exists("/dev/full"))
  {
    names.push_back("/dev/full");
  }
  // Failure has to come back as false: an exception escaping from save_exr would fail the test as
  // well.
  for (const auto &name : names)
  {
    SCOPED_TRACE(name);
    EXPECT_FALSE(raw.save_exr(name, Channels_all, 1024, 2, metadata));
    EXPECT_FALSE(rgb.save_exr(name, 2, metadata));
  }
  // the images are unchanged
  EXPECT_EQ(raw.N0[1], 0xFFFFFFFFu);
  // fill_raw gave 0.25 * 4 here; the cleared RGB image still has a sample count of zero.
  EXPECT_EQ(raw.R[4], 1.0f);
  EXPECT_EQ(rgb.RGBA[3], 0.0f);
  // negative thread counts are refused by the library
  EXPECT_FALSE(raw.save_exr(file("negative.exr"), Channels_all, 1024, -1, metadata));
}

// a failed save says why: the system's reason with the file name as given
TEST_F(exr_test, failed_writes_say_why)
{
  image_raw raw(6, 4, Channels_all);
  image_rgb rgb(6, 4);
  fill_raw(raw);
  rgb.clear();
  const std::string missing = file("no/such/directory/x.exr");
  // 304 characters, more than the 255 that common file systems allow for one name.
  const std::string long_name = file(std::string(300, 'n') + ".exr");
  const struct { std::string name, why; } cases[] =
  {
    { missing, missing + ": No such file or directory" },
    { long_name, long_name + ": File name too long" },
    { dir.string(), "'" + dir.string() + "' is not a regular file" },
  };
  for (const auto &c : cases)
  {
    // Fresh strings for each case, so a message left from an earlier one cannot satisfy the
    // comparison.
    std::string why_raw, why_rgb;
    EXPECT_FALSE(raw.save_exr(c.name, Channels_all, 1024, 2, metadata, "", &why_raw));
    EXPECT_FALSE(rgb.save_exr(c.name, 2, metadata, "", &why_rgb));
    EXPECT_EQ(why_raw, c.why);
    EXPECT_EQ(why_rgb, c.why);
  }
  std::string why;
  // The size is refused with a message of its own, although the file name itself is usable.
  EXPECT_FALSE(image_rgb(4, 0).save_exr(file("empty.exr"), 1, metadata, "", &why));
  EXPECT_EQ(why, "an image of 4x0 pixels cannot be saved as OpenEXR");
  EXPECT_FALSE(fs::exists(file("empty.exr")));
}

TEST_F(exr_test, empty_images_are_not_written_and_do_not_clobber)
{
  const std::string name = file("keep.exr");
  {
    // The inner block closes the stream, so the text is on disk before the saves are tried.
    std::ofstream o(name);
    o << "previous";
  }
  image_raw raw(0, 3, Channels_all);
  image_rgb rgb(4, 0);
  // The refusal has to come before the file is opened for writing, since opening would already
  // empty it.
  EXPECT_FALSE(raw.save_exr(name, Channels_all, 1024, 1, metadata));
  EXPECT_FALSE(rgb.save_exr(name, 1, metadata));
  std::ifstream i(name);
  std::string s;
  // Reads one word, which is the whole content; from an emptied file s would stay empty and the
  // check would fail.
  i >> s;
  EXPECT_EQ(s, "previous");
}

TEST_F(exr_test, exrheader_sees_channels_and_attributes)
{
  const char *tool = "/usr/bin/exrheader";
  if (access(tool, X_OK) != 0)
  {
    GTEST_SKIP() << "exrheader not installed";
  }
  struct tool_case
  {
    count_t maxiters;
    // Pieces of the tool's output. The comma and the leading spaces matter: "N0," cannot match the
    // line of channel N, and "Iterations (type int)" does not match the IterationsBias line.
    std::vector<std::string> present, absent;
  };
  const tool_case cases[] =
  {
    { 1024,
      { "Iterations (type int): 1024", "IterationsBias (type int): 1024", "Quellorax3 (type string): \"program = \"quellorax-3\"",
        "    N, 32-bit unsigned integer", "    R, 32-bit floating-point", "    G, 32-bit floating-point", "    B, 32-bit floating-point",
        "    NF, 32-bit floating-point", "    T, 32-bit floating-point", "    DEX, 32-bit floating-point", "    DEY, 32-bit floating-point",
        "compression (type compression): zip", "lineOrder (type lineOrder): increasing y", "dataWindow (type box2i): (0 0) - (8 5)" },
      { "N0,", "N1," } },
    { 2147482622,
      { "Iterations (type string): \"2147482622\"", "IterationsBias (type int): 1024", "    N, 32-bit unsigned integer" },
      { "Iterations (type int)", "N0,", "N1," } },
    { 4294966270,
      { "Iterations (type string): \"4294966270\"", "    N0, 32-bit unsigned integer", "    N1, 32-bit unsigned integer" },
      { "    N, " } },
  };
  image_raw img(9, 6, Channels_all);
  fill_raw(img);
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "maxiters " << c.maxiters);
    const std::string name = file("tool-" + std::to_string(c.maxiters) + ".exr");
    ASSERT_TRUE(img.save_exr(name, Channels_all, c.maxiters, 2, metadata));
    int status = -1;
    // Standard error is merged into the output, so a failure message shows what the tool
    // complained about.
    const std::string out = run_command(std::string(tool) + " " + shell_quote(name) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    for (const auto &s : c.present)
    {
      EXPECT_NE(out.find(s), std::string::npos) << "missing: " << s << "\n" << out;
    }
    for (const auto &s : c.absent)
    {
      EXPECT_EQ(out.find(s), std::string::npos) << "unexpected: " << s << "\n" << out;
    }
  }
}

TEST_F(exr_test, saves_see_whole_blits_only)
{
  // one worker keeps blitting whole-image tiles while files are written; the
  // save holds the image's lock, so each file shows a whole number of blits
  const coord_t W = 16, H = 64;
  image_rgb rgb(W, H);
  image_raw raw(W, H, Channels_all);
  rgb.clear();
  raw.clear();
  std::vector<float> colour_a(3 * W * H), colour_b(3 * W * H), ones(3 * W * H, 1.0f);
  std::vector<float> de_a(W * H), de_b(W * H);
  // Within each tile all values are equal, and a and b give colour and DEX the same number. Any
  // pixel that differs from its neighbours, or an R that differs from DEX, therefore reveals a
  // half-finished blit.
  for (coord_t k = 0; k < W * H; ++k)
  {
    for (int c = 0; c < 3; ++c)
    {
      colour_a[3 * k + c] = 1.0f;
      colour_b[3 * k + c] = 2.0f;
    }
    de_a[k] = 1.0f;
    de_b[k] = 2.0f;
  }
  tile a, b, one;
  a.width = b.width = one.width = W;
  a.height = b.height = one.height = H;
  a.RGB = colour_a.data(); a.DEX = de_a.data();
  b.RGB = colour_b.data(); b.DEX = de_b.data();
  one.RGB = ones.data();
  std::atomic<bool> stop{false};
  std::thread worker([&]()
  {
    // The bound ends the worker even if stop is never set, and keeps the sums at 20000 or less,
    // where a float still counts exactly.
    for (int n = 0; n < 20000 && ! stop.load(); ++n)
    {
      // Adds 1 to each colour sum, so a saved file holds the number of blits finished so far in
      // each pixel.
      rgb.blit(0, 0, &one);
      raw.blit(0, 0, (n & 1) ? &b : &a);
    }
  });
  for (int k = 0; k < 6; ++k)
  {
    SCOPED_TRACE(testing::Message() << "save " << k);
    const std::string ra = file("c-rgb-" + std::to_string(k) + ".exr");
    const std::string rb = file("c-raw-" + std::to_string(k) + ".exr");
    ASSERT_TRUE(rgb.save_exr(ra, 4, ""));
    ASSERT_TRUE(raw.save_exr(rb, Channels_all, 100, 4, ""));
    const exr_contents x = read_exr(ra), y = read_exr(rb);
    // The first pixel sets the expected value, since how many blits precede a save depends on
    // timing.
    const float n = x.floats.at("G")[0];
    const float d = y.floats.at("DEX")[0];
    int bad = 0;
    for (coord_t z = 0; z < W * H; ++z)
    {
      bad += x.floats.at("R")[z] != n || x.floats.at("G")[z] != n || x.floats.at("B")[z] != n;
      bad += y.floats.at("DEX")[z] != d || y.floats.at("R")[z] != d;
    }
    EXPECT_EQ(bad, 0) << n << " " << d;
  }
  stop = true;
  // The worker uses the images, tiles and stop by reference, so it must have ended before they go
  // out of scope.
  worker.join();
}

TEST_F(exr_test, parameter_text_survives_and_reads_back)
{
  // the embedded text of a deep view parses back into the same parameters
  param par;
  par.p.bailout.iterations = 123456;
  par.p.image.width = 320;
  // Beyond the range of a double, whose largest value is about 1.8e308; the coordinate below
  // likewise has far more digits than a double holds.
  par.p.location.zoom = "1e400";
  par.p.location.real = "-1.74999999999999999999999999999999999999999999999999999999999999999999999999999999";
  const std::string text = par.to_string();
  image_rgb img(2, 2);
  img.clear();
  const std::string name = file("param.exr");
  ASSERT_TRUE(img.save_exr(name, 1, text));
  const exr_contents r = read_exr(name);
  bool found = false;
  const std::string stored = string_attribute(r.header, "Quellorax3", found);
  ASSERT_TRUE(found);
  EXPECT_EQ(stored, text);
  param back;
  back.from_string(stored);
  EXPECT_EQ(back.p.bailout.iterations, 123456);
  EXPECT_EQ(back.p.image.width, 320);
  // Compared as text, so a single digit lost on the way through the file would show.
  EXPECT_EQ(back.p.location.real, par.p.location.real);
}
