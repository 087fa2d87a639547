// The program's exit status as the README gives it: unknown options and
// missing option arguments are reported and ignored; contradictory modes,
// refused files and records, and renders or files that fail exit 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include <ImfHeader.h>
#include <ImfInputFile.h>

#include "testutil.h"

namespace
{

struct exit_case
{
  std::string args;   // after the program, run in the scratch directory
  int status;
  std::string err;    // a text standard error holds
  std::string image;  // an image that must exist afterwards ("" for none at all)
};

const std::string small = "image.width = 32\nimage.height = 18\nbailout.iterations = 100\n";

} // namespace

TEST(exit_status, as_the_readme_gives_it)
{
  const temp_dir scratch("qx-exit-");
  ASSERT_FALSE(scratch.path.empty());
  const std::string p = QX_EXE;
  write_file(scratch / "small.toml", small);
  write_file(scratch / "narrow.toml", "image.width = 0\n");
  write_file(scratch / "nowhere.toml", small + "render.filename = \"no/such/dir/x\"\n");
  write_file(scratch / "empty.toml", small + "image.subframes = 0\n");
  write_file(scratch / "deep.toml", small + "location.zoom = \"1e40\"\n");
  write_file(scratch / "garbled.toml", "[type\n");
  // float alone cannot reach zoom 1e40
  write_file(scratch / "float.toml",
             "[type]\n[type.float]\nexponent = 8\nmantissa = 24\n[[type.float.device]]\n"
             "platform = -1\ndevice = 0\nspeed = 1.0\n[hardware]\n[[hardware.cpu0]]\n"
             "name = \"cpu0\"\nplatform = -1\ndevice = 0\n");
  const std::string defaults = p + ": warning: using default values\n";
  const exit_case cases[] = {
    { "--bogus -h", 0, p + ": unrecognized option '--bogus'\n", "" },
    // the missing argument is taken as none: the default wisdom path
    { "-b -P -q --wisdom", 0, p + ": option '--wisdom' requires an argument\n", "quellorax-3.exr" },
    { "-b -P -q small.toml -p", 0, p + ": option requires an argument -- 'p'\n", "quellorax-3.exr" },
    { "-h -V", 1, p + ": error: exactly one mode of operation must be specified\n", "" },
    { "-b -P -q missing.toml", 1, p + ": error: could not load parameter file 'missing.toml'\n", "" },
    { "-b -P -q narrow.toml", 1, p + ": error: image.width must be at least 1\n", "" },
    { "-b -P -q -w float.toml deep.toml", 1, p + ": error: no number type in the wisdom suits 'quellorax-3.exr'\n", "" },
    { "-b -P -q nowhere.toml", 1, p + ": error: could not write image 'no/such/dir/x.exr'\n", "" },
    { "-W -q -w no/such/dir/w.toml", 1, p + ": error: could not generate wisdom file 'no/such/dir/w.toml'\n", "" },
    // warnings only
    { "-b -P -q -w garbled.toml small.toml", 0, defaults, "quellorax-3.exr" },
    { "-b -q -p garbled.toml small.toml", 0, defaults, "quellorax-3.exr" },
    { "-b -P -q empty.toml", 0, defaults, "" },
  };
  for (const exit_case &c : cases)
  {
    std::remove((scratch / "quellorax-3.exr").c_str());
    const std::string cmd = "cd " + shell_quote(scratch.path) + " && HOME=" + shell_quote(scratch.path) +
      " XDG_DATA_HOME=" + shell_quote(scratch.path) + " LC_ALL=C " + shell_quote(p) + " " + c.args +
      " >out.txt 2>err.txt </dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
    const std::string err = read_file(scratch / "err.txt");
    EXPECT_NE(err.find(c.err), std::string::npos) << c.args << ":\n" << err;
    std::vector<std::string> images;
    for (const std::string &n : scratch.entries())
    {
      if (n.find(".exr") != std::string::npos) images.push_back(n);
    }
    EXPECT_EQ(images, c.image.empty() ? std::vector<std::string>{} : std::vector<std::string>{ c.image }) << c.args;
  }
  // the default view, rendered for the command line without a wisdom argument
  ASSERT_EQ(std::system(("cd " + shell_quote(scratch.path) + " && HOME=" + shell_quote(scratch.path) + " XDG_DATA_HOME=" +
                         shell_quote(scratch.path) + " " + shell_quote(p) + " -b -P -q --wisdom 2>/dev/null").c_str()), 0);
  Imf::InputFile in((scratch / "quellorax-3.exr").c_str());
  const Imath::Box2i dw = in.header().dataWindow();
  EXPECT_EQ(dw.max.x - dw.min.x + 1, 1024);
  EXPECT_EQ(dw.max.y - dw.min.y + 1, 576);
}
