#include <gtest/gtest.h>
#include <sys/stat.h>

#include "buildinfo.h"
#include "common/device.h"
#include "common/settings.h"
#include "support/testutil.h"

using namespace zorvane;

namespace {

TEST(Settings, OverrideFileAndItsSafetyChecks) {
  zvtest::TempDir ws;
  // No file: defaults.
  ASSERT_TRUE(LoadSettings(ws.path()));
  EXPECT_EQ(GetSettings().token_secret, build::DefaultTokenSecret);

  std::string f = ws / "settings.yaml";
  zvtest::WriteFile(f, "platform_api_server: https://api.example.net/\ntoken_secret: s3cret\n");
  chmod(f.c_str(), 0664);  // group-writable: ignored
  ASSERT_TRUE(LoadSettings(ws.path()));
  EXPECT_EQ(GetSettings().token_secret, build::DefaultTokenSecret);

  chmod(f.c_str(), 0600);
  ASSERT_TRUE(LoadSettings(ws.path()));
  EXPECT_EQ(GetSettings().token_secret, "s3cret");
  EXPECT_EQ(GetSettings().platform_api_server, "https://api.example.net/");
  EXPECT_EQ(GetSettings().ping_host, build::DefaultPingHost);  // untouched keys keep defaults

  zvtest::WriteFile(f, "token_secret: [unclosed\n");
  auto bad = LoadSettings(ws.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg.find("unclosed"), std::string::npos);  // no file content in errors
  EXPECT_EQ(GetSettings().token_secret, build::DefaultTokenSecret);

  if (geteuid() == 0) {
    zvtest::WriteFile(f, "token_secret: other\n");
    chmod(f.c_str(), 0600);
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);  // owned by someone else: ignored
    ASSERT_TRUE(LoadSettings(ws.path()));
    EXPECT_EQ(GetSettings().token_secret, build::DefaultTokenSecret);
  }
}

}  // namespace
