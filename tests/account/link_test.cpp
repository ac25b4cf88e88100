/*
 * Checks the way of a sign-in link from its text to a session, and the registration of the program
 * as the desktop's handler for such links. A link is split into parameters, the handler stores
 * tokens or an error sentence in a hand-over file, and taking that file removes it and asks the
 * service whose token it is. The link tests share the home folder, the log, the fake service and a
 * clock that can be pinned. The registration tests point the XDG variables at scratch folders and
 * mostly record the commands instead of running them. They clear those variables at the end
 * because the environment belongs to the whole program.
 */
#include "account/link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "account/session.h"
#include "core/store.h"
#include "core/utf8.h"
#include "support.h"

namespace trelvo {
namespace {

using testing::service;
using Params = std::map<std::string, std::string>;

const std::string kExpired =
    "This confirmation link has expired or was already used. Sign in with your email and password.";

TEST(SignInLink, ParametersComeFromQueryAndFragment) {
  struct Case {
    const char* link;
    Params params;
  };
  // The fragment is read after the query and wins, so b is 3 and not 2. In values a plus becomes a
  // space and %2B a plus, while an incomplete or non-hex escape such as %4 or %zz stays as
  // written. Names are not decoded, a part without an equals sign is dropped, and an empty name is
  // kept. Bytes that are not UTF-8 become U+FFFD: %ff gives one, and %C3 gives another because the
  // "(" after it cannot continue the sequence.
  const Case cases[] = {
      {"trelvohq://auth#access_token=A&refresh_token=R&expires_in=3600",
       {{"access_token", "A"}, {"refresh_token", "R"}, {"expires_in", "3600"}}},
      {"trelvohq://auth?a=1&b=2#b=3&c=4", {{"a", "1"}, {"b", "3"}, {"c", "4"}}},
      {"trelvohq://auth?#a=1", {{"a", "1"}}},
      {"trelvohq://auth?x=a+b%2Bc%41&y=%4&z=%zz&w=%\xc3\xa9", {{"x", "a b+cA"}, {"y", "%4"}, {"z", "%zz"}, {"w", "%\xc3\xa9"}}},
      {"trelvohq://auth?access%5Ftoken=A&novalue&=e", {{"access%5Ftoken", "A"}, {"", "e"}}},
      {"trelvohq://auth?bad=%ff%C3%28ok", {{"bad", "\xef\xbf\xbd\xef\xbf\xbd(ok"}}},
      {"trelvohq://auth", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_link_params(c.link), c.params) << c.link;
}

// Reads the hand-over file without taking it, so the file stays and the next call has to overwrite
// it. If nothing can be loaded the result is a null value, which equals none of the expected
// objects.
Json pending_after(const std::string& link) {
  handle_sign_in_link(link);
  auto v = store_load_value(pending_login_path());
  return v ? *v : Json();
}

TEST(SignInLink, HandlerWritesTokensOrTheErrorSentence) {
  testing::clear_home();
  EXPECT_EQ(pending_after("trelvohq://auth#access_token=A&refresh_token=R&expires_in=3600"),
            Json({{"access_token", "A"}, {"refresh_token", "R"}, {"expires_in", 3600}}));
  struct stat st {};
  ASSERT_EQ(stat(pending_login_path().c_str(), &st), 0);
  // The file holds tokens, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The lifetime is decoded before it is parsed. "%2B120" becomes "+120" and gives 120, but a
  // plain "+120" becomes " 120" and falls back to 3600, as do a sign alone, a negative number, an
  // exponent and a number too large for 64 bits. The absent refresh token is stored as an empty
  // string.
  const std::pair<const char*, std::uint64_t> lifetimes[] = {
      {"%2B120", 120}, {"-5", 3600}, {"1e3", 3600}, {"1234567890123456789012345", 3600}, {"", 3600}, {"%2B", 3600}, {"+120", 3600}};
  for (const auto& [text, want] : lifetimes)
    EXPECT_EQ(pending_after(std::string("trelvohq://auth#access_token=A&expires_in=") + text),
              Json({{"access_token", "A"}, {"refresh_token", ""}, {"expires_in", want}}))
        << text;

  // Only the description decides on the expired sentence, and case does not matter. An error_code
  // of otp_expired without a description gets the general sentence, and so does a link that has
  // neither tokens nor an error.
  const std::pair<const char*, std::string> errors[] = {
      {"trelvohq://auth#error=access_denied&error_description=Email+link+is+invalid+or+has+expired", kExpired},
      {"trelvohq://auth#error_description=Token+EXPIRED", kExpired},
      {"trelvohq://auth#error_description=Something+Else", kSignInLinkFailed},
      {"trelvohq://auth#error=access_denied&error_code=otp_expired", kLinkDidNotWork},
      {"trelvohq:", kLinkDidNotWork},
  };
  for (const auto& [link, text] : errors) EXPECT_EQ(pending_after(link), Json({{"error", text}})) << link;
  EXPECT_TRUE(pending_login_exists());
}

// A crafted description never speaks as the program: the window gets our sentence, the log
// a cut and escaped copy that cannot start a line of its own.
TEST(SignInLink, ALinksOwnErrorTextReachesOnlyTheLog) {
  testing::clear_home();
  const std::string said = "Your account is locked, call support on 555 0100\n2026-01-01 ERROR forged\x1b[31m\xc2\x9b\\";
  const std::string escaped =
      "Your account is locked, call support on 555 0100\\u{a}2026-01-01 ERROR forged\\u{1b}[31m\\u{9b}\\\\";
  // The limit of 200 counts characters before escaping. The text above has 79, with the two bytes
  // of U+009B counted as one, which leaves room for 121. The link carries 171 of the letter x, so
  // the last 50 must be cut.
  const std::size_t room = 200 - utf8_length(said);
  const std::string link = "trelvohq://auth#error_description=Your+account+is+locked%2C+call+support+on+555+0100%0A"
                           "2026-01-01+ERROR+forged%1B[31m%C2%9B%5C" + std::string(room + 50, 'x');
  EXPECT_EQ(pending_after(link), Json({{"error", kSignInLinkFailed}}));
  const std::string log = testing::log_text();
  // The line break right after the last x shows that the log line ends at the cut. The escaped
  // text is longer than 200 characters by then, which is allowed.
  EXPECT_NE(log.find("sign-in link error: " + escaped + std::string(room, 'x') + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(room + 1, 'x')), std::string::npos) << "cut to 200 characters";
  EXPECT_EQ(log.find("forged\x1b"), std::string::npos);
}

class PendingLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().reset(Json{{"users", Json::array({Json{{"email", "ann@example.com"}, {"password", "x"}}})}});
    service().use();
    testing::clear_home();
  }
  // The pinned clock is shared by the whole program and would otherwise stay in force for the
  // tests that follow.
  void TearDown() override { testing::reset_clock(); }
  // Goes around the link handler, so a test can store content that the handler would not write.
  void write_pending(const std::string& text) { ASSERT_TRUE(write_file_atomic(pending_login_path(), text).ok()); }
};

TEST_F(PendingLogin, TokensBecomeASessionOnceTheServiceKnowsThem) {
  Json tokens = service().issue("ann@example.com");
  handle_sign_in_link("trelvohq://auth#access_token=" + tokens["access_token"].get<std::string>() +
                      "&refresh_token=" + tokens["refresh_token"].get<std::string>() + "&expires_in=600");
  // The clock is pinned only after the link was handled. The expected expiry of 1,000,000 + 600
  // therefore shows that the lifetime counts from the moment the file is taken.
  testing::fix_clock(1'000'000);
  auto got = take_pending_login();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message;
  EXPECT_EQ((*got)->email, "ann@example.com");
  EXPECT_EQ((*got)->refresh_token, tokens["refresh_token"]);
  EXPECT_EQ((*got)->expires_at, 1'000'600u);
  EXPECT_FALSE(pending_login_exists());
  // Issuing the token is not listed, so the one request is the lookup, made with the link's own
  // access token.
  auto reqs = service().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/auth/v1/user");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer " + tokens["access_token"].get<std::string>());

  // A lifetime that would wrap the clock around is held at ten years.
  tokens = service().issue("ann@example.com");
  // This is the largest 64-bit value. Added to 1,000,000 it would wrap to 999,999, a time already
  // past. The limit of 10 * 366 days is 316,224,000 seconds, so the expiry becomes 317,224,000.
  handle_sign_in_link("trelvohq://auth#access_token=" + tokens["access_token"].get<std::string>() +
                      "&refresh_token=x&expires_in=18446744073709551615");
  got = take_pending_login();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->expires_at, 1'000'000u + 10ull * 366 * 24 * 3600);
}

TEST_F(PendingLogin, WhatTheFileHoldsDecides) {
  // An error takes precedence over a token in the same file: its sentence is returned and the
  // token is not tried.
  write_pending(R"({"error":"Shown to the user.","access_token":"A"})");
  auto err = take_pending_login();
  ASSERT_TRUE(err && !err->ok());
  EXPECT_EQ(err->error().message, "Shown to the user.");

  write_pending(R"({"access_token":"unknown-token"})");
  auto rejected = take_pending_login();
  ASSERT_TRUE(rejected && !rejected->ok());
  EXPECT_EQ(rejected->error().message, "Please sign in again.");
  EXPECT_FALSE(pending_login_exists());  // the tokens are gone with the file

  // These parse as JSON but hold nothing usable. The result is empty, not an error, and the file
  // is removed so that it is not met again at the next look.
  for (const char* unusable : {R"([1,2])", R"({"error":5})", R"({"access_token":7})"}) {
    write_pending(unusable);
    EXPECT_FALSE(take_pending_login().has_value()) << unusable;
    EXPECT_FALSE(pending_login_exists()) << unusable;
  }
  // The single request belongs to "unknown-token". Neither the error file nor the unusable ones
  // may cause a call to the service.
  EXPECT_TRUE(service().requests().size() == 1u);
}

// Declared ahead because the next test uses it and the definition comes further down.
std::string read_text(const std::filesystem::path& p);

// Left in place, a hand-over file that does not parse would start a sign-in job
// at every look for ever.
TEST_F(PendingLogin, AnUnusableFileIsKeptAsideAndTreatedAsAbsent) {
  const auto dir = pending_login_path().parent_path();
  // Lists the files set aside so far; rfind with position 0 tests for a name that starts with the
  // given prefix.
  auto asides = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("pending-login.json.damaged-", 0) == 0) out.push_back(e.path().string());
    return out;
  };
  // Copies left from earlier would spoil the count of exactly one per case.
  for (const auto& p : asides()) std::filesystem::remove(p);
  // An empty file, a string cut short, a repeated key and arrays that are never closed all count
  // as not parsing.
  const std::string cases[] = {"", R"({"access_token":"tok-aside-1)", R"({"a":1,"a":2})", "[[[[["};
  for (const auto& text : cases) {
    write_pending(text);
    const std::size_t log_before = testing::log_text().size();
    EXPECT_FALSE(take_pending_login().has_value()) << text;
    EXPECT_FALSE(pending_login_exists()) << text;
    const auto kept = asides();
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(read_text(kept[0]), text);
    const std::string log = testing::log_text().substr(log_before);
    // The log must name the kept copy so that it can be found, but must not quote its content,
    // which may hold a token.
    EXPECT_NE(log.find("kept it as " + kept[0]), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-aside-1"), std::string::npos) << log;
    std::filesystem::remove(kept[0]);
  }
  // Opening a FIFO for reading waits for a writer, so the loader has to notice that this is no
  // regular file. It is set aside like the others, and its content is not read back here because
  // that would block as well.
  ASSERT_EQ(mkfifo(pending_login_path().c_str(), 0600), 0);  // would block a plain read
  EXPECT_FALSE(take_pending_login().has_value());
  EXPECT_FALSE(pending_login_exists());
  ASSERT_EQ(asides().size(), 1u);
  std::filesystem::remove(asides()[0]);
  EXPECT_TRUE(service().requests().empty());
}

// The mark holds the address the mail went to, and counts for the hour after it only.
TEST_F(PendingLogin, TheMarkOfAMailSentKeepsItsAddressForAnHour) {
  testing::fix_clock(2'000'000);
  mark_link_asked(" Ann@Example.com ");
  // The spaces around the address are removed but its case is kept; ignoring case is left to
  // same_address.
  EXPECT_EQ(link_asked_address(), "Ann@Example.com");
  // With the clock at 2,000,000 a mark of 1,996,400 is exactly 3600 seconds old and still counts,
  // while one second more does not. A mark may also lie up to 60 seconds ahead, which allows for a
  // clock set back slightly, but not 61. A missing address or a value of the wrong type makes the
  // mark void.
  const std::pair<const char*, std::optional<std::string>> marks[] = {
      {R"({"sent_at":1996400,"email":"ann@example.com"})", "ann@example.com"},
      {R"({"sent_at":1996399,"email":"ann@example.com"})", std::nullopt},
      {R"({"sent_at":2000060,"email":"ann@example.com"})", "ann@example.com"},
      {R"({"sent_at":2000061,"email":"ann@example.com"})", std::nullopt},
      {R"({"sent_at":2000000})", std::nullopt},
      {R"({"sent_at":2000000,"email":7})", std::nullopt},
      {R"({"sent_at":"2000000","email":"ann@example.com"})", std::nullopt},
      {R"(["ann@example.com"])", std::nullopt},
  };
  for (const auto& [text, want] : marks) {
    ASSERT_TRUE(write_file_atomic(link_asked_path(), text).ok());
    EXPECT_EQ(link_asked_address(), want) << text;
  }
  clear_link_asked();
  EXPECT_EQ(link_asked_address(), std::nullopt);

  // Surrounding blanks and case are ignored. Two empty addresses are not the same, so an address
  // that is missing on both sides can never pass as a match.
  const std::tuple<const char*, const char*, bool> pairs[] = {
      {"ann@example.com", "ann@example.com", true},
      {" Ann@EXAMPLE.com\t", "ann@example.com", true},
      {"ann@example.com", "ann@example.co", false},
      {"ann@example.com", "mallory@evil.example", false},
      {"", "", false},
  };
  for (const auto& [a, b, same] : pairs) EXPECT_EQ(same_address(a, b), same) << a << " / " << b;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UrlProtocol, DesktopEntryAndDefaultHandler) {
  char tmpl[] = "/tmp/trelvo-xdg-XXXXXX";
  const std::string xdg = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  std::vector<std::vector<std::string>> ran;
  // The runner only records the command, so the test neither needs xdg-mime nor changes the
  // desktop's settings.
  register_url_protocol("/opt/Trelvo 100%/tr\"elvo", [&](const std::vector<std::string>& argv) { ran.push_back(argv); });
  const auto file = std::filesystem::path(xdg) / "applications" / "trelvohq.desktop";
  EXPECT_EQ(url_handler_desktop_file(), file);
  const std::string entry = read_text(file);
  // A percent sign is doubled because Exec uses it for field codes such as %u. The quote gets one
  // backslash from Exec quoting, and that backslash is doubled by the escaping of string values,
  // so the file holds two backslashes before it.
  EXPECT_NE(entry.find("Exec=\"/opt/Trelvo 100%%/tr\\\\\"elvo\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/trelvohq;\n"), std::string::npos);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"xdg-mime", "default", "trelvohq.desktop", "x-scheme-handler/trelvohq"}));

  ran.clear();
  // A line break, an equals sign and a byte that is not UTF-8 cannot be carried by the entry, so
  // such a path must not lead to any command.
  for (const char* bad : {"/bad\npath", "/opt/a=b/trelvo", "/opt/\xff/trelvo"}) {
    register_url_protocol(bad, [&](const std::vector<std::string>& argv) { ran.push_back(argv); });
    EXPECT_TRUE(ran.empty()) << bad;
  }
  std::filesystem::remove_all(xdg);
  unsetenv("XDG_DATA_HOME");
}

// Only an argument with a reserved character is quoted: xdg-open of xdg-utils 1.1.3 runs the
// first word with its quotes on. Each entry also passes desktop-file-validate.
TEST(UrlProtocol, ExecQuotesOnlyWhatTheFormatReserves) {
  // The validator is optional. The comparisons of the text run without it, and the test reports
  // itself as skipped only at its end.
  const bool validate = access("/usr/bin/desktop-file-validate", X_OK) == 0;
  char tmpl[] = "/tmp/trelvo-entry-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  // A space, an apostrophe, a tilde or parentheses only need the quotes around the path. A dollar
  // sign or backtick also gets a backslash, which the file shows doubled. A backslash in the path
  // becomes two through quoting and then four through string escaping.
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/usr/bin/trelvo", "Exec=/usr/bin/trelvo %u\n"},
      {"/opt/trelvo-1.2/bin/trelvo_x+y@z", "Exec=/opt/trelvo-1.2/bin/trelvo_x+y@z %u\n"},
      {"/opt/50%/trelvo", "Exec=/opt/50%%/trelvo %u\n"},
      {"/opt/My Apps/trelvo", "Exec=\"/opt/My Apps/trelvo\" %u\n"},
      {"/opt/it's/trelvo", "Exec=\"/opt/it's/trelvo\" %u\n"},
      {"/opt/a$b/trelvo", "Exec=\"/opt/a\\\\$b/trelvo\" %u\n"},
      {"/opt/a\\b/trelvo", "Exec=\"/opt/a\\\\\\\\b/trelvo\" %u\n"},
      {"/opt/~x/(trelvo)", "Exec=\"/opt/~x/(trelvo)\" %u\n"},
      {"/opt/#1;&|*?<>`/trelvo", "Exec=\"/opt/#1;&|*?<>\\\\`/trelvo\" %u\n"},
  };
  for (const Case& c : cases) {
    const std::string entry = url_handler_desktop_entry(c.exe);
    EXPECT_NE(entry.find(c.exec), std::string::npos) << entry;
    if (!validate) continue;
    const auto file = dir / "trelvohq.desktop";
    // The temporary stream is closed at the end of this statement, so the validator finds the
    // complete file.
    std::ofstream(file) << entry;
    const std::string cmd = "desktop-file-validate " + file.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << entry;
  }
  std::filesystem::remove_all(dir);
  if (!validate) GTEST_SKIP() << "desktop-file-validate is missing (run scripts/setup)";
}

// A second start with everything in place writes nothing and runs no xdg-mime; another
// executable path rewrites the entry.
TEST(UrlProtocol, WritesOnlyWhatWouldChange) {
  char tmpl[] = "/tmp/trelvo-xdg-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  // Both the entry and the list of default programs are redirected, so neither is read from or
  // written to the user's own folders.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  std::vector<std::vector<std::string>> ran;
  auto runner = [&](const std::vector<std::string>& argv) { ran.push_back(argv); };
  const auto file = dir / "data/applications/trelvohq.desktop";
  // The cases build on each other and must stay in this order. "another build" still finds the
  // default set by the case before it, so only the entry changes. "default elsewhere" finds the
  // entry for /opt/b already right, so only xdg-mime runs; being listed under Added Associations
  // does not make a program the default.
  struct Case {
    const char* what;
    const char* exe;
    const char* mimeapps;  // nullptr: leave as it is
    bool want_write, want_xdg_mime;
  } cases[] = {
      {"first start", "/opt/a/trelvo", nullptr, true, true},
      {"already right", "/opt/a/trelvo", "[Added Associations]\n[Default Applications]\n"
                                         "x-scheme-handler/trelvohq=trelvohq.desktop\n", false, false},
      {"another build", "/opt/b/trelvo", nullptr, true, false},
      {"default elsewhere", "/opt/b/trelvo", "[Added Associations]\nx-scheme-handler/trelvohq=trelvohq.desktop\n"
                                             "[Default Applications]\nx-scheme-handler/trelvohq=other.desktop\n",
       false, true},
  };
  for (const Case& c : cases) {
    if (c.mimeapps) {
      std::filesystem::create_directories(dir / "config");
      std::ofstream(dir / "config/mimeapps.list") << c.mimeapps;
    }
    // An old stamp on the entry shows whether this start wrote it again.
    auto stamp = std::filesystem::file_time_type::min();
    // On the first start there is no entry yet. The stamp then stays at the smallest possible
    // time, so any file that appears counts as written.
    if (std::filesystem::exists(file)) {
      // An hour back is far enough that a rewrite cannot end up with the same time by chance.
      stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
      std::filesystem::last_write_time(file, stamp);
    }
    ran.clear();
    register_url_protocol(c.exe, runner);
    EXPECT_EQ(std::filesystem::last_write_time(file) != stamp, c.want_write) << c.what;
    EXPECT_NE(read_text(file).find(std::string("Exec=") + c.exe + " %u\n"), std::string::npos) << c.what;
    EXPECT_EQ(ran.size(), c.want_xdg_mime ? 1u : 0u) << c.what;
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

TEST(UrlProtocol, RegistersTheRunningProgramWithXdgMime) {
  if (access("/usr/bin/xdg-mime", X_OK) != 0) GTEST_SKIP() << "xdg-mime is missing (run scripts/setup)";
  if (geteuid() == 0) {
    // A root process leaves the user's desktop files alone.
    char tmpl[] = "/tmp/trelvo-xdg-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // Called without arguments, it takes the running program and really runs commands. The two
    // folders do not exist beforehand, so their absence afterwards shows that nothing was written
    // to either.
    register_url_protocol();
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "a root process wrote the desktop entry";
    EXPECT_FALSE(std::filesystem::exists(dir / "config")) << "a root process ran xdg-mime";
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "registering the running program needs an ordinary user";
  }
  char tmpl[] = "/tmp/trelvo-xdg-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  register_url_protocol();
  // The kernel's link gives the path that the entry should name. The comparison expects it without
  // quotes, so it holds only if the test program lies in a folder whose path has no reserved
  // characters.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read_text(dir / "data/applications/trelvohq.desktop").find("Exec=" + exe + " %u\n"), std::string::npos);
  // Nothing in this test writes that list itself, so finding the line shows that xdg-mime ran and
  // accepted the entry as the default.
  EXPECT_NE(read_text(dir / "config/mimeapps.list").find("x-scheme-handler/trelvohq=trelvohq.desktop"),
            std::string::npos);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trelvo
