#include "reporting/varnix/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "reporting/varnix/version.h"

namespace varnix::shell {
namespace {

// What the command line did with one set of arguments.
struct Outcome {
  int status = -1;
  bool ran = false;
  bool checked = false;
  std::string out;
  std::string err;
};

Outcome Invoke(std::vector<const char*> args) {
  Outcome o;
  args.insert(args.begin(), "varnix");
  Commands commands;
  commands.run = [&] {
    o.ran = true;
    return 7;
  };
  commands.check = [&](std::ostream& out) {
    o.checked = true;
    out << "report\n";
    return 1;
  };
  std::ostringstream out, err;
  o.status = RunCommandLine(static_cast<int>(args.size()), args.data(), commands, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(CommandLine, ArgumentTable) {
  const std::string usage = UsageText();
  const std::string version = VersionLine() + "\n";
  struct Case {
    std::vector<const char*> args;
    int status;
    bool ran;
    bool checked;
    std::string out;
    std::string errStart;  // standard error begins with this, then the usage follows
  };
  const Case cases[] = {
      // Without arguments the service runs, and its own exit status is the process's.
      {{}, 7, true, false, "", ""},
      {{"--help"}, 0, false, false, usage, ""},
      {{"-h"}, 0, false, false, usage, ""},
      {{"--version"}, 0, false, false, version, ""},
      {{"--check"}, 1, false, true, "report\n", ""},
      {{"--chek"}, 2, false, false, "", "varnix: unknown argument \"--chek\"\n"},
      {{"help"}, 2, false, false, "", "varnix: unknown argument \"help\"\n"},
      {{""}, 2, false, false, "", "varnix: unknown argument \"\"\n"},
      {{"--version=1"}, 2, false, false, "", "varnix: unknown argument \"--version=1\"\n"},
      {{"--help", "--version"},
       2,
       false,
       false,
       "",
       "varnix: expected at most one argument, got 2\n"},
      {{"--check", "extra"}, 2, false, false, "", "varnix: expected at most one argument, got 2\n"},
  };
  for (const auto& c : cases) {
    std::string name = "varnix";
    for (const char* a : c.args) name += std::string(" [") + a + "]";
    SCOPED_TRACE(name);
    const Outcome o = Invoke(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.ran, c.ran);
    EXPECT_EQ(o.checked, c.checked);
    EXPECT_EQ(o.out, c.out);
    if (c.errStart.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.err, c.errStart + "\n" + usage);
    }
  }
}

TEST(CommandLine, VersionNamesTheProjectVersionAndARevision) {
  // The version is the project's (three numbers), the revision git's short hash or "unknown".
  EXPECT_TRUE(std::regex_match(std::string(Version()), std::regex(R"(\d+\.\d+\.\d+)")))
      << Version();
  EXPECT_TRUE(std::regex_match(std::string(Revision()), std::regex(R"([0-9a-f]{7,40}|unknown)")))
      << Revision();
  EXPECT_EQ(VersionLine(),
            "varnix " + std::string(Version()) + " (revision " + std::string(Revision()) + ")");
}

TEST(CommandLine, TheDebianPackageCarriesTheSameVersion) {
  // The package's version is the newest changelog entry's: "varnix (1.0.0) stable; ...", or
  // with a Debian revision "varnix (1.0.0-2) ...".
  std::ifstream in(std::string(VARNIX_SOURCE_DIR) + "/deploy/debian/changelog");
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(^varnix \(([^)-]+)(-[^)]*)?\))"))) << first;
  EXPECT_EQ(m[1].str(), Version()) << "deploy/debian/changelog: " << first;
}

}  // namespace
}  // namespace varnix::shell
