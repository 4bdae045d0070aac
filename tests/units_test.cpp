// The systemd units of the persistent mode, as systemd itself reads them: each
// unit in conf/systemd/ with this build's programs filled in, checked by
// systemd-analyze (verify: every setting known and well formed, every program
// there; security: the sandbox's exposure) and for the settings it promises.
// Nothing here starts them: that needs a machine run by systemd.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

namespace {

// systemd-analyze's scale, in tenths: "OK" ends at 4.9; these units reach 2.8.
constexpr int kMostExposureTenths = 30;

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Analyze() {
  for (const char *path : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

class Units : public ::testing::Test {
 protected:
  void SetUp() override {
    analyze = Analyze();
    if (analyze.empty()) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "CI needs systemd-analyze (the systemd package)";
      }
      GTEST_SKIP() << "no systemd-analyze";
    }
    // The programs under the names the units start them by.
    ASSERT_EQ(symlink(FORMSPOOL_POST_TEST_BUILD, (dir / "formspool-post").c_str()), 0);
    ASSERT_EQ(symlink(FORMSPOOL_FCGI_TEST_BUILD, (dir / "formspool-fcgi").c_str()), 0);
    mkdir((dir / "spool").c_str(), 0750);
    for (const std::string &unit : kUnits) {
      std::string text = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/systemd/" + unit);
      ASSERT_FALSE(text.empty()) << unit;
      text = Replace(text, "@FORMSPOOL_LIBEXEC_DIR@", dir.path);
      text = Replace(text, "@FORMSPOOL_SPOOL_DIR@", dir / "spool");
      text = Replace(text, "@FORMSPOOL_STORE_DIR@", dir / "store");
      text = Replace(text, "@FORMSPOOL_FCGI_SOCKET@", dir / "fcgi.sock");
      ASSERT_EQ(text.find('@'), std::string::npos) << unit << ": a placeholder left";
      WriteFile(dir / unit, text);
    }
  }
  const std::vector<std::string> kUnits = {"formspool-watch.service", "formspool-fcgi.service",
                                           "formspool-fcgi.socket"};
  std::string analyze;
  ScratchDir dir;
};

TEST_F(Units, SystemdFindsNothingWrongWithThem) {
  std::vector<std::string> argv = {analyze, "verify"};
  for (const std::string &unit : kUnits) {
    argv.push_back(dir / unit);
  }
  // Its complaints go to standard error: gather them with the rest.
  std::vector<std::string> shell = {"/bin/sh", "-c", "\"$@\" 2>&1", "sh"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  int status = -1;
  std::string said = Capture(shell, &status);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
}

TEST_F(Units, TheServicesRunSandboxedAsTheWebServersUser) {
  struct Promise {
    std::string unit;
    std::vector<std::string> lines;
  } promises[] = {
      {"formspool-watch.service",
       {"User=www-data", "Group=www-data", "ProtectSystem=strict",
        "ReadWritePaths=" + dir / "spool" + " -" + dir / "store", "NoNewPrivileges=yes",
        "PrivateTmp=yes", "ExecStart=" + dir / "formspool-post" + " watch",
        "ExecReload=/bin/kill -HUP $MAINPID", "KillMode=mixed"}},
      {"formspool-fcgi.service",
       {"User=www-data", "Group=www-data", "ProtectSystem=strict",
        "ReadWritePaths=" + dir / "spool" + " -" + dir / "store", "NoNewPrivileges=yes",
        "PrivateTmp=yes", "StandardInput=socket", "StandardOutput=journal", "KillMode=mixed",
        "ExecStart=" + dir / "formspool-fcgi" + " --handoff ${FORMSPOOL_HANDOFF}",
        "Environment=FORMSPOOL_HANDOFF=spawn"}},
      {"formspool-fcgi.socket",
       {"ListenStream=" + dir / "fcgi.sock", "SocketUser=www-data", "SocketGroup=www-data",
        "SocketMode=0660", "Accept=no"}},
  };
  for (const Promise &promise : promises) {
    std::string text = "\n" + ReadFile(dir / promise.unit);
    for (const std::string &line : promise.lines) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << promise.unit << ": " << line;
    }
  }
  for (const char *service : {"formspool-watch.service", "formspool-fcgi.service"}) {
    int status = -1;
    std::string report = Capture({analyze, "security", "--offline=yes",
                                  "--threshold=" + std::to_string(kMostExposureTenths),
                                  dir / service},
                                 &status);
    EXPECT_EQ(status, 0) << service << ":\n" << report;
  }
}

}  // namespace
