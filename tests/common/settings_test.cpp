/*
 * Exercises LoadSettings on a settings.yaml in a temporary workspace and CheckSetting on single
 * values. LoadSettings changes process-wide settings that GetSettings then returns, so every check
 * depends on the load just before it. A file with the wrong mode or owner is skipped and the load
 * still succeeds, while one that does not parse gives an error; the defaults apply in both cases.
 */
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
  EXPECT_EQ(GetSettings().identity_salt, build::DefaultIdentitySalt);

  std::string f = ws / "settings.yaml";
  zvtest::WriteFile(f, "platform_api_server: https://api.example.net/\nidentity_salt: s3cret-salt-1\n");
  chmod(f.c_str(), 0664);  // group-writable: ignored
  ASSERT_TRUE(LoadSettings(ws.path()));
  EXPECT_EQ(GetSettings().identity_salt, build::DefaultIdentitySalt);

  chmod(f.c_str(), 0600);
  ASSERT_TRUE(LoadSettings(ws.path()));
  EXPECT_EQ(GetSettings().identity_salt, "s3cret-salt-1");
  EXPECT_EQ(GetSettings().platform_api_server, "https://api.example.net/");
  EXPECT_EQ(GetSettings().ping_host, build::DefaultPingHost);  // untouched keys keep defaults

  zvtest::WriteFile(f, "identity_salt: [unclosed\n");
  auto bad = LoadSettings(ws.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg.find("unclosed"), std::string::npos);  // no file content in errors
  // The load before this one had put "s3cret-salt-1" in place, so the default here shows that a
  // failed load resets the settings and does not keep the previous ones.
  EXPECT_EQ(GetSettings().identity_salt, build::DefaultIdentitySalt);

  // Giving a file to another user takes root. The mode is 0600 again, which leaves the owner as
  // the only reason to ignore it.
  if (geteuid() == 0) {
    zvtest::WriteFile(f, "identity_salt: other-salt-12\n");
    chmod(f.c_str(), 0600);
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);  // owned by someone else: ignored
    ASSERT_TRUE(LoadSettings(ws.path()));
    EXPECT_EQ(GetSettings().identity_salt, build::DefaultIdentitySalt);
  }
}

// Each setting keeps the shape the peers and stored files rely on; a wrong one is refused
// by key and the default stays.
TEST(Settings, ValuesOfTheWrongShapeAreRefused) {
  Settings d = DefaultSettings();
  // CheckSetting returns an empty string for a good value and a message otherwise; the built-in
  // defaults have to pass the same rules as values from a file.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"builtin_server", d.builtin_server},
           {"builtin_server_list", d.builtin_server_list},
           {"legacy_server_list", d.legacy_server_list},
           {"identity_salt", d.identity_salt},
           {"boxids_salt", d.boxids_salt},
           {"token_alphabet", d.token_alphabet},
           {"admin_secret", d.admin_secret},
           {"local_api_listen", d.local_api_listen}}) {
    EXPECT_EQ(CheckSetting(key, value), "") << "default of " << key;
  }
  EXPECT_EQ(d.identity_salt.size(), 13u);
  EXPECT_EQ(d.boxids_salt.size(), 8u);
  EXPECT_EQ(d.token_alphabet.size(), 27u);
  EXPECT_EQ(d.admin_secret.size(), 8u);

  // The refused alphabets fail in different ways: the first has 27 characters but not the
  // permitted ones, the second has only 26, the third repeats b. The reversed one passes, so order
  // is free. For listen addresses the host may be left out but not be a name, an IPv6 address
  // needs brackets, and 65536 is one past the highest port.
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"identity_salt", "twelve-chars", false},
      {"local_api_listen", "127.0.0.1:3456", true},
      {"local_api_listen", "[::1]:0", true},
      {"local_api_listen", ":8080", true},
      {"local_api_listen", "localhost:3456", false},
      {"local_api_listen", "127.0.0.1", false},
      {"local_api_listen", "127.0.0.1:65536", false},
      {"local_api_listen", "::1:3456", false},
      {"identity_salt", "thirteen char", false},  // a space is not printable here
      {"identity_salt", "thirteen-char", true},
      {"boxids_salt", "1234567", false},
      {"boxids_salt", "12345678", true},
      {"admin_secret", "123456789", false},
      {"token_alphabet", "abcdefghijklmnopqrstuvwxyz0", false},  // vowels
      {"token_alphabet", "bcdfghjkmnpqrstvwxz2345678", false},   // 26
      {"token_alphabet", "bbdfghjkmnpqrstvwxz23456789", false},  // repeated
      {"token_alphabet", "zxwvtsrqpnmkjhgfdcb98765432", true},
      {"builtin_server", "mgmt.example.net", false},
      {"builtin_server", "10.1.2.3", true},
      {"builtin_server_list", "mgmt.example.net:7070", false},
      {"builtin_server_list", "mgmt.example.net:22345", true},
      {"legacy_server_list", "mgmt.example.net:22345", false},
      {"legacy_server_list", "10.0.0.9:22345", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSetting(c.key, c.value).empty(), c.ok) << c.key << "=" << c.value;
  }

  zvtest::TempDir ws;
  std::string f = ws / "settings.yaml";
  // Two of the three values are wrong, "short" by its 5 characters and admin_secret by being a
  // list, yet the load succeeds: only those keys fall back, and the good boxids_salt takes effect.
  zvtest::WriteFile(f, "identity_salt: short\nboxids_salt: \"abcdefgh\"\nadmin_secret: [1, 2]\n");
  chmod(f.c_str(), 0600);
  ASSERT_TRUE(LoadSettings(ws.path()));
  EXPECT_EQ(GetSettings().identity_salt, d.identity_salt);
  EXPECT_EQ(GetSettings().admin_secret, d.admin_secret);
  EXPECT_EQ(GetSettings().boxids_salt, "abcdefgh");
  // The settings outlive this test, so loading from an empty workspace keeps "abcdefgh" from
  // reaching tests that run later in the process.
  ASSERT_TRUE(LoadSettings(zvtest::TempDir().path()));  // back to the defaults
}

}  // namespace
