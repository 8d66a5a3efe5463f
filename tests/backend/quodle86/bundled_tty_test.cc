// The bundled host as the line: finding its executable, its directory, and
// the line to a stand-in for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/quodle86/options.h"
#include "backend/quodle86/terminal.h"
#include "tty_helpers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class BundledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_stdin();
    root = make_test_dir("bundled");
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override {
    platform_finish();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // ROOT/dir, made; with a file quodle-host of `mode` in it when mode != 0.
  std::string dir_with_host(const std::string& dir, mode_t mode, const std::string& script = "") {
    std::string d = root + "/" + dir;
    fs::create_directories(d);
    if (mode) {
      std::ofstream(d + "/quodle-host") << "#!/bin/sh\n" << script;
      chmod((d + "/quodle-host").c_str(), mode);
    }
    return d;
  }
  std::string root;
};

TEST_F(BundledTest, ExecutableIsFoundBesideTheProgramThenOnPath) {
  const std::string beside = dir_with_host("bin", 0755);
  const std::string empty = dir_with_host("empty", 0);
  const std::string unrunnable = dir_with_host("noexec", 0644);
  const std::string on_path = dir_with_host("path", 0755);
  const std::string later = dir_with_host("later", 0755);
  const std::string as_dir = dir_with_host("asdir", 0);
  fs::create_directory(as_dir + "/quodle-host");
  struct Case {
    const char* what;
    const char* exe_dir;
    std::string path;
    std::string found;
  } cases[] = {
      {"beside first", beside.c_str(), on_path, beside + "/quodle-host"},
      {"then the first on PATH", empty.c_str(), unrunnable + ":" + as_dir + ":" + on_path + ":" + later,
       on_path + "/quodle-host"},
      {"program's directory unknown", nullptr, on_path, on_path + "/quodle-host"},
  };
  for (const Case& c : cases) {
    char found[PATH_MAX];
    testing::internal::CaptureStderr();
    bool ok = bundled_host_find(c.exe_dir, c.path.c_str(), found, sizeof found);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_TRUE(ok) << c.what;
    EXPECT_EQ(std::string(found), c.found) << c.what;
  }
}

TEST_F(BundledTest, MissingExecutableIsReportedWithWhereItLooked) {
  const std::string empty = dir_with_host("empty", 0);
  const std::string unrunnable = dir_with_host("noexec", 0644);
  const std::string path = unrunnable + ":/nonexistent";
  char found[PATH_MAX];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(bundled_host_find(empty.c_str(), path.c_str(), found, sizeof found));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot find quodle-host"), std::string::npos) << err;
  EXPECT_NE(err.find(empty), std::string::npos) << err;
  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_NE(err.find("--line"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  EXPECT_FALSE(bundled_host_find(nullptr, nullptr, found, sizeof found));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PATH (not set)"), std::string::npos) << err;
}

TEST_F(BundledTest, DefaultDirectoryFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* dir;  // nullptr: refused with a message
  } cases[] = {
      {"/data", "/home/u", "/data/quodle86/host"},
      {nullptr, "/home/u", "/home/u/.local/share/quodle86/host"},
      {"", "/home/u", "/home/u/.local/share/quodle86/host"},
      {"relative", "/home/u", "/home/u/.local/share/quodle86/host"},
      {"/data", nullptr, "/data/quodle86/host"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
    char dir[PATH_MAX];
    testing::internal::CaptureStderr();
    bool ok = bundled_host_default_dir(c.xdg, c.home, dir, sizeof dir);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.dir != nullptr);
    EXPECT_EQ(err.empty(), ok) << err;
    if (ok) {
      EXPECT_STREQ(dir, c.dir);
    }
  }
}

TEST_F(BundledTest, DirectoriesAreMadeWithTheirParentsAndPrivate) {
  mode_t old_mask = umask(022);
  fs::create_directory(root + "/kept");
  chmod((root + "/kept").c_str(), 0755);
  const std::string dir = root + "/kept/a//b/c/";
  EXPECT_TRUE(make_directories(dir.c_str()));
  for (const char* made : {"/kept/a", "/kept/a/b", "/kept/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat((root + made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  struct stat kept;
  ASSERT_EQ(stat((root + "/kept").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0755u) << "an existing directory keeps its mode";
  EXPECT_TRUE(make_directories(dir.c_str())) << "already there";

  std::ofstream(root + "/file") << "x";
  struct Bad {
    std::string dir;
    std::string message;
  } bad[] = {
      {root + "/file", root + "/file: not a directory"},
      {root + "/file/sub", root + "/file/sub: mkdir: Not a directory"},
  };
  for (const Bad& b : bad) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(make_directories(b.dir.c_str())) << b.dir;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(b.message), std::string::npos) << err;
  }
  umask(old_mask);
}

// HOME and XDG_DATA_HOME as given for one call, then as they were.
std::string env_saved(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(1, '=') + v : "";
}
void env_restore(const char* name, const std::string& saved) {
  if (saved.empty())
    unsetenv(name);
  else
    setenv(name, saved.c_str() + 1, 1);
}

// The default directory below HOME is made with its parents, but a HOME
// that is not there (a system user's /nonexistent) is never made.
TEST_F(BundledTest, MissingHomeIsNotMadeForTheDefaultDirectory) {
  const std::string saved_home = env_saved("HOME"), saved_xdg = env_saved("XDG_DATA_HOME");
  unsetenv("XDG_DATA_HOME");
  fs::create_directory(root + "/home");
  std::ofstream(root + "/plain") << "x";
  const struct {
    std::string home;
    const char* message;  // nullptr: the directory is made below HOME
  } rows[] = {
      {root + "/home", nullptr},
      {root + "/nonexistent", "nonexistent: stat: No such file or directory; give --host-dir DIR"},
      {root + "/nonexistent/deeper", "deeper: stat: No such file or directory"},
      {root + "/plain", "plain: not a directory; give --host-dir DIR"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.home);
    setenv("HOME", r.home.c_str(), 1);
    LineSpec spec = {};
    spec.kind = LineKind::kBundled;
    testing::internal::CaptureStderr();
    const bool ok = bundled_host_prepare(&spec);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!r.message) {
      EXPECT_TRUE(ok) << err;
      EXPECT_STREQ(spec.serve_dir, (r.home + "/.local/share/quodle86/host").c_str());
      EXPECT_TRUE(fs::is_directory(r.home + "/.local/share/quodle86/host"));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
  }
  EXPECT_FALSE(fs::exists(root + "/nonexistent"));
  env_restore("HOME", saved_home);
  env_restore("XDG_DATA_HOME", saved_xdg);
}

// The line runs the host itself, not through a shell: a directory with
// blanks and quotes reaches it as one argument, and the pty is raw.
TEST_F(BundledTest, LineRunsTheHostWithItsDirectory) {
  const std::string bin =
      dir_with_host("bin", 0755, "printf '<%s>' \"$@\"; printf END; exec cat >/dev/null\n");
  const std::string serve = root + "/it's a \"dir\" $HOME";
  LineSpec spec = {};
  spec.kind = LineKind::kBundled;
  const std::string program = bin + "/quodle-host";
  spec.command = program.c_str();
  spec.serve_dir = serve.c_str();
  ASSERT_TRUE(line_open(spec));
  EXPECT_EQ(line_read_until("END"), "<--dir><" + serve + ">END");
  termios t;
  ASSERT_EQ(tcgetattr(line_poll_fd(), &t), 0);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  wait_line_finish();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the host was reaped";
}

}  // namespace
