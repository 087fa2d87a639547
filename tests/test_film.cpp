// A zoom-out film rendered in one run and the same frames rendered in
// several runs with render.start_frame and render.frame_count: every array
// of every frame must be the same bit for bit, read back with the OpenEXR
// library. Also the Slurm example script that splits a film so, checked by
// bash -n and shellcheck and run as the tasks of an array.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>

#include "exr_arrays.h"
#include "testutil.h"
#include "wisdom.h"

namespace
{

const std::string script = QX_SOURCE_DIR "/examples/film-slurm.sh";
const int frames = 6;

// the parameter text without the lines that name the rendered range
std::string without_range(const std::string &text)
{
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
  {
    if (line.rfind("render.start_frame", 0) != 0 && line.rfind("render.frame_count", 0) != 0) out += line + "\n";
  }
  return out;
}

std::string frame_name(int k)
{
  char name[64];
  std::snprintf(name, sizeof(name), "film.%08d.exr", k);
  return name;
}

std::string range_toml(int start, int count)
{
  return "render.zoom_out_sequence = true\nrender.start_frame = " + std::to_string(start) +
         "\nrender.frame_count = " + std::to_string(count) + "\n";
}

// the exit status of a shell command (-1 when it did not exit)
int shell(const std::string &cmd)
{
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// a command prefix: in dir, with the preferences directory below it
std::string in_dir(const std::string &dir)
{
  return "cd " + shell_quote(dir) + " && HOME=" + shell_quote(dir) + " XDG_DATA_HOME=" + shell_quote(dir) + " ";
}

struct film_case
{
  const char *name;
  std::string toml;
};

// seahorse valley from zoom 1e12 out by 8 per frame: escaped pixels of many
// counts in every frame, double and long double both precise enough
std::string film_toml(int subframes, bool reuse_reference)
{
  std::string t =
    "location.real = \"-0.743643887037158704752191506114774\"\n"
    "location.imag = \"0.131825904205311970493132056385139\"\n"
    "location.zoom = \"1e12\"\n"
    "bailout.iterations = 10000\n"
    "bailout.maximum_reference_iterations = 10000\n"
    "bailout.maximum_perturb_iterations = 10000\n"
    "image.width = 32\n"
    "image.height = 18\n"
    "image.subframes = " + std::to_string(subframes) + "\n"
    "opencl.tile_width = 16\n"
    "opencl.tile_height = 8\n"
    "render.zoom_out_factor = 8.0\n"
    "render.filename = \"film\"\n";
  if (reuse_reference)
  {
    // a reference of its own, kept over the frames of a run
    t += "algorithm.reuse_reference = true\n"
         "reference.real = \"-0.74364388703666\"\n"
         "reference.imag = \"0.13182590420581\"\n";
  }
  return t;
}

const std::vector<film_case> cases = {
  { "raw", film_toml(1, false) },
  { "reused reference", film_toml(1, true) },
  { "rgb", film_toml(3, false) },
};

class film : public testing::Test
{
protected:
  temp_dir scratch{"qx-film-"};
  std::string wisdom_double, wisdom_longdouble;

  void SetUp() override
  {
    ASSERT_FALSE(scratch.path.empty());
    wisdom_double = write_wisdom("double");
    wisdom_longdouble = write_wisdom("long double");
  }

  // the CPU renderer with the one number type given
  std::string write_wisdom(const std::string &type)
  {
    wisdom w = wisdom_enumerate(false);
    const wtype t = w.type.at(type);
    w.type.clear();
    w.type[type] = t;
    std::string name = type;
    for (char &ch : name) if (ch == ' ') ch = '-';
    const std::string path = scratch / ("wisdom-" + name + ".toml");
    wisdom_save(w, path);
    return path;
  }

  // renders the frames [start, start + count) of film.toml in dir; the
  // prefix runs the program (on one core, say)
  void render(const std::string &dir, const std::string &wisdom, int start, int count, const std::string &prefix = "")
  {
    const std::string range = dir + "/range" + std::to_string(start) + ".toml";
    write_file(range, range_toml(start, count));
    const std::string cmd = in_dir(dir) + prefix + "'" QX_EXE "' -b -P -q -w " + shell_quote(wisdom) + " " + shell_quote(range) +
      " film.toml >out.txt 2>err.txt";
    ASSERT_EQ(shell(cmd), 0) << read_file(dir + "/err.txt");
    EXPECT_EQ(read_file(dir + "/err.txt"), "");
  }

  // a directory holding the film rendered in runs of the given frame counts
  std::string render_split(const std::string &name, const std::string &toml, const std::string &wisdom,
                           const std::vector<int> &counts, const std::string &prefix = "")
  {
    const std::string dir = scratch / name;
    EXPECT_EQ(shell("mkdir -p " + shell_quote(dir)), 0);
    write_file(dir + "/film.toml", toml);
    int start = 0;
    for (int n : counts)
    {
      render(dir, wisdom, start, n, prefix);
      start += n;
    }
    return dir;
  }
};

// every frame file in the directory, and no other image
void expect_frames(const std::string &dir)
{
  std::vector<std::string> images;
  for (const std::string &n : list_dir(dir))
  {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exr") == 0) images.push_back(n);
  }
  std::vector<std::string> expected;
  for (int k = 0; k < frames; ++k) expected.push_back(frame_name(k));
  EXPECT_EQ(images, expected) << dir;
}

// the frames of a and b the same in every array, bit for bit; their
// parameter texts the same but for the range that rendered them
void expect_same_frames(const std::string &a, const std::string &b, const std::string &what)
{
  expect_frames(a);
  expect_frames(b);
  for (int k = 0; k < frames; ++k)
  {
    const exr_arrays x = read_arrays(a + "/" + frame_name(k)), y = read_arrays(b + "/" + frame_name(k));
    EXPECT_EQ(x.width, 32) << what;
    EXPECT_EQ(x.height, 18) << what;
    EXPECT_EQ(y.width, x.width) << what;
    EXPECT_EQ(y.height, x.height) << what;
    ASSERT_FALSE(x.channel.empty()) << what;
    std::set<std::string> xs, ys;
    for (const auto &c : x.channel) xs.insert(c.first);
    for (const auto &c : y.channel) ys.insert(c.first);
    ASSERT_EQ(xs, ys) << what << " frame " << k;
    for (const auto &c : x.channel)
    {
      EXPECT_TRUE(c.second == y.channel.at(c.first)) << what << " frame " << k << " channel " << c.first;
    }
    EXPECT_FALSE(x.metadata.empty()) << what;
    EXPECT_EQ(without_range(x.metadata), without_range(y.metadata)) << what << " frame " << k;
  }
}

// frames with structure: more than one value in the first colour channel
void expect_structure(const std::string &dir)
{
  for (int k = 0; k < frames; ++k)
  {
    const exr_arrays x = read_arrays(dir + "/" + frame_name(k));
    ASSERT_TRUE(x.channel.count("R")) << frame_name(k);
    const std::vector<char> &r = x.channel.at("R");
    std::set<std::string> values;
    for (std::size_t i = 0; i + 4 <= r.size(); i += 4) values.insert(std::string(&r[i], 4));
    EXPECT_GE(values.size(), 8u) << dir << " " << frame_name(k);
  }
}

// true when every array of frame k is the same in a and b
bool same_frame(const std::string &a, const std::string &b, int k)
{
  const exr_arrays x = read_arrays(a + "/" + frame_name(k)), y = read_arrays(b + "/" + frame_name(k));
  return x.channel == y.channel;
}

} // namespace

TEST_F(film, frames_of_split_runs_are_the_frames_of_one_run)
{
  for (const film_case &c : cases)
  {
    const std::string one = render_split(std::string(c.name) + "-one", c.toml, wisdom_double, { frames });
    expect_structure(one);
    const std::string two = render_split(std::string(c.name) + "-two", c.toml, wisdom_double, { 3, 3 });
    // on one core: tiles finish in another order
    const std::string three = render_split(std::string(c.name) + "-three", c.toml, wisdom_double, { 1, 3, 2 }, "taskset -c 0 ");
    expect_same_frames(one, two, std::string(c.name) + ", two runs");
    expect_same_frames(one, three, std::string(c.name) + ", three runs");
  }
}

TEST_F(film, another_number_type_is_another_film)
{
  // both wisdoms name a type precise enough for every frame; the frames of
  // each are the same however split, but not the same as the other's
  const std::string toml = film_toml(1, false);
  const std::string d_one = render_split("double-one", toml, wisdom_double, { frames });
  const std::string ld_one = render_split("long-one", toml, wisdom_longdouble, { frames });
  const std::string ld_three = render_split("long-three", toml, wisdom_longdouble, { 2, 2, 2 });
  expect_structure(ld_one);
  expect_same_frames(ld_one, ld_three, "long double, three runs");
  for (int k = 0; k < frames; ++k)
  {
    EXPECT_FALSE(same_frame(d_one, ld_one, k)) << "frame " << k;
  }
  // a film whose halves were rendered with the two is neither
  const std::string mixed = render_split("mixed", toml, wisdom_double, { 3 });
  render(mixed, wisdom_longdouble, 3, 3);
  expect_frames(mixed);
  for (int k = 0; k < frames; ++k)
  {
    EXPECT_TRUE(same_frame(mixed, k < 3 ? d_one : ld_one, k)) << "frame " << k;
  }
}

TEST(film_script, passes_bash_and_shellcheck)
{
  EXPECT_EQ(shell("bash -n " + shell_quote(script)), 0);
  ASSERT_EQ(shell("command -v shellcheck >/dev/null"), 0) << "shellcheck is not installed (build.sh installs it)";
  const std::string out = run_command("shellcheck " + shell_quote(script) + " 2>&1");
  EXPECT_EQ(out, "");
}

TEST_F(film, script_tasks_render_the_film_of_one_run)
{
  // the reference differs from the location: it must survive the range
  const std::string toml = film_toml(1, true);
  const std::string one = scratch / "whole";
  ASSERT_EQ(shell("mkdir -p " + shell_quote(one)), 0);
  write_file(one + "/film.toml", toml + "render.zoom_out_sequence = true\nrender.frame_count = 6\n");
  ASSERT_EQ(shell(in_dir(one) + "'" QX_EXE "' -b -P -q -w " + shell_quote(wisdom_double) +
                  " film.toml >out.txt 2>err.txt"), 0) << read_file(one + "/err.txt");
  const std::string tasks = scratch / "tasks";
  ASSERT_EQ(shell("mkdir -p " + shell_quote(tasks)), 0);
  write_file(tasks + "/film.toml", toml);
  const std::string env = in_dir(tasks) + "QX='" QX_EXE "' QX_WISDOM=" + shell_quote(wisdom_double) +
                          " TMPDIR=" + shell_quote(tasks) + " ";
  for (int t = 0; t < 4; ++t)
  {
    // as a Slurm array task and with the task number given
    const std::string how = t % 2 ? "SLURM_ARRAY_TASK_ID=" + std::to_string(t) + " bash " + shell_quote(script) + " film.toml 6 4"
                                  : "bash " + shell_quote(script) + " film.toml 6 4 " + std::to_string(t);
    EXPECT_EQ(shell(env + how + " >out.txt 2>err.txt"), 0) << read_file(tasks + "/err.txt");
  }
  expect_same_frames(one, tasks, "four script tasks");
  // the range files are gone
  EXPECT_EQ(run_command("ls " + shell_quote(tasks) + " | grep -c film-range"), "0\n");

  // seven tasks for six frames: one has none and renders nothing
  const std::string empty = scratch / "empty";
  ASSERT_EQ(shell("mkdir -p " + shell_quote(empty)), 0);
  write_file(empty + "/film.toml", toml);
  EXPECT_EQ(shell(in_dir(empty) + "QX='" QX_EXE "' bash " + shell_quote(script) +
                  " film.toml 6 7 0 >out.txt 2>&1"), 0);
  EXPECT_EQ(read_file(empty + "/out.txt"), "task 0 of 7: no frames\n");
  EXPECT_EQ(list_dir(empty), (std::vector<std::string>{ "film.toml", "out.txt" }));
}

TEST_F(film, script_refuses_what_would_render_the_wrong_frames)
{
  const std::string dir = scratch.path;
  write_file(dir + "/film.toml", film_toml(1, false));
  write_file(dir + "/ranged.toml", film_toml(1, false) + "render.frame_count = 6\n");
  // film.toml with its render keys in a table (TOML defines a table once)
  std::string table = film_toml(1, false);
  table = table.substr(0, table.find("render.")) + "[render]\nzoom_out_factor = 8.0\nfilename = \"film\"\n";
  write_file(dir + "/table.toml", table + "start_frame = 2\n");
  write_file(dir + "/single.toml", film_toml(1, false) + "render.zoom_out_sequence = false\n");
  // the same keys in other spellings of TOML
  write_file(dir + "/quoted.toml", film_toml(1, false) + "\"render\".\"start_frame\" = 7\n");
  write_file(dir + "/spaced.toml", film_toml(1, false) + "render . frame_count = 1\n");
  write_file(dir + "/literal.toml", film_toml(1, false) + "render.'zoom_out_sequence' = false\n");
  write_file(dir + "/inline.toml", "image.width = 32\nimage.height = 18\nrender = { filename = \"film\", start_frame = 7 }\n");
  write_file(dir + "/broken.toml", film_toml(1, false) + "image.height = = 18\n");
  const std::string run = in_dir(dir) + "QX='" QX_EXE "' bash " + shell_quote(script) + " ";
  struct refusal
  {
    const char *args;
    const char *message;
  };
  const refusal refusals[] = {
    { "film.toml 6 3 3", "task 3 is not one of 0 to 2" },
    { "film.toml 6 3 x", "task x is not one of 0 to 2" },
    { "film.toml 6 3", "no task number" },
    { "film.toml 6 0 0", "usage:" },
    { "film.toml six 3 0", "usage:" },
    { "missing.toml 6 3 0", "cannot read missing.toml" },
    { "ranged.toml 6 3 0", "ranged.toml sets render.start_frame" },
    { "table.toml 6 3 0", "table.toml sets render.start_frame" },
    { "single.toml 6 3 0", "single.toml sets render.start_frame" },
    { "quoted.toml 6 3 0", "quoted.toml sets render.start_frame" },
    { "spaced.toml 6 3 0", "spaced.toml sets render.start_frame" },
    { "literal.toml 6 3 0", "literal.toml sets render.start_frame" },
    { "inline.toml 6 3 0", "inline.toml sets render.start_frame" },
    // the TOML parser's own words, with the place
    { "broken.toml 6 3 0", "broken.toml is not a valid TOML file: Invalid value (at line 14, column 16)" },
  };
  for (const refusal &r : refusals)
  {
    EXPECT_EQ(shell("env -u SLURM_ARRAY_TASK_ID sh -c " + shell_quote(run + r.args + " >out.txt 2>err.txt")), 2) << r.args;
    EXPECT_NE(read_file(dir + "/err.txt").find(r.message), std::string::npos) << r.args << ": " << read_file(dir + "/err.txt");
  }
  // the keys' text inside a string value sets nothing: task 0 renders its
  // own frames, 0 and 1
  write_file(dir + "/noted.toml", film_toml(1, false) + "notes = \"\"\"\nrender.start_frame = 4\n"
                                  "render.frame_count = 1\nrender.zoom_out_sequence = false\n\"\"\"\n");
  EXPECT_EQ(shell(run + "noted.toml 6 3 0 >out.txt 2>err.txt"), 0) << read_file(dir + "/err.txt");
  EXPECT_EQ(read_file(dir + "/out.txt").rfind("task 0 of 3: frames 0 to 1 on ", 0), 0u) << read_file(dir + "/out.txt");
  {
    std::vector<std::string> images;
    for (const std::string &n : list_dir(dir))
    {
      if (n.find(".exr") != std::string::npos) images.push_back(n);
    }
    EXPECT_EQ(images, (std::vector<std::string>{ frame_name(0), frame_name(1) }));
    for (const std::string &n : images) std::remove((dir + "/" + n).c_str());
  }
  // a film the program refuses: the task fails with the program's status
  write_file(dir + "/narrow.toml", "image.width = 0\n");
  EXPECT_EQ(shell(run + "narrow.toml 6 3 0 >out.txt 2>err.txt"), 1);
  EXPECT_NE(read_file(dir + "/err.txt").find("error: image.width must be at least 1"), std::string::npos)
    << read_file(dir + "/err.txt");
  std::vector<std::string> images;
  for (const std::string &n : list_dir(dir))
  {
    if (n.find(".exr") != std::string::npos) images.push_back(n);
  }
  EXPECT_TRUE(images.empty());
}
