/*
 * Fixes the sentences shown to the user for failures, and the way an Error carries its kind,
 * contexts and causes. A typed kind decides the sentence even under contexts, whereas a plain
 * message is judged by marker phrases in its outermost text. The helpers with and http build
 * errors for the big table; the smaller tests after it check the chain of texts, the kind lookup
 * and the debug forms. Turning an API error into a message drops its kind, and so can change the
 * sentence chosen.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kvr {
namespace {

// Takes the error by value and hands it back, so a table row can add a context within its
// initialiser.
Error with(Error e, const char* context) {
  e.add_context(context);
  return e;
}

// The text and the empty source are the same for all kinds, so only kind can make the rows differ.
Error http(HttpError::Kind kind) { return Error(HttpError{kind, "transport said no", {}}); }

TEST(UserMessage, RuleTable) {
  // Expected for errno 13 and errno 5; errno 1 has a sentence of its own, which doesn't mention
  // closing the game.
  const std::string locked =
      "The install folder can't be written. Choose a folder you own in Settings, or close the "
      "game if it's running on this computer.";
  const std::string generic =
      "Something went wrong. Try again, and if it keeps happening, contact support from "
      "Settings.";
  // Two different markers lead here. "signature does not match" is also the text that the envelope
  // tests expect from open_envelope, so the wording has to stay the same in both places.
  const std::string security =
      "The update didn't pass its security check, so it wasn't installed. Try again later.";
  struct Case {
    const char* name;
    Error error;
    std::string sentence;
  };
  // Status 401 wins over the code no_build; for status 429 with a code that has no rule, the
  // server's message is shown as it is, even when empty. For plain messages a marker selects
  // either the security sentence or the message itself. "isn't available" under the context "start
  // the game" gets the generic sentence, because the inner text isn't searched. The last row gets
  // it too: as an ApiError it would have said that the servers can't be reached, but the
  // conversion leaves only text.
  const Case cases[] = {
      {"network", Error(ApiError::network("dns failed")),
       "Can't reach the servers. Check your internet connection."},
      {"401 beats its code", Error(ApiError::api(401, "no_build", "x", nullptr)),
       "You've been signed out. Please sign in again."},
      {"server", Error(ApiError::api(500, "server", "x", nullptr)),
       "Something went wrong on our side. Please try again in a minute."},
      {"no_build", Error(ApiError::api(404, "no_build", "x", nullptr)),
       "There's no build on this channel yet. Try another channel."},
      {"no_channel", Error(ApiError::api(403, "no_channel", "x", nullptr)),
       "Your account can't use that channel. Choose another in the channel list."},
      {"unverified", Error(ApiError::api(403, "unverified", "x", nullptr)),
       "Confirm your email address first: check your inbox, then try again."},
      {"other code shows message", Error(ApiError::api(429, "slow", "Slow down.", nullptr)),
       "Slow down."},
      {"other code empty message", Error(ApiError::api(429, "error", "", nullptr)), ""},
      {"api under context", with(Error(ApiError::network("x")), "load the list"),
       "Can't reach the servers. Check your internet connection."},
      {"sign-in cancelled", Error(SignInError::Cancelled), "Sign-in was cancelled."},
      {"sign-in timed out", Error(SignInError::TimedOut), "Sign-in timed out. Please try again."},
      {"sign-in mismatch", Error(SignInError::StateMismatch),
       "Sign-in didn't match this launcher. Please try again."},
      {"not installed", Error(NotInstalled{"Vornhale"}),
       "Vornhale isn't installed in this folder yet."},
      {"cancelled", with(Error(Cancelled{}), "install vornhale"),
       "Stopped. Press Install to carry on where it left off."},
      {"expired", Error(DownloadExpired{}),
       "The download link expired. Restart the launcher to carry on."},
      {"corrupt", Error(Corrupt{"chunk ab12"}),
       "Part of the download didn't check out (chunk ab12). It will be fetched again: press "
       "Install."},
      {"errno 13 under context", with(system_error(13), "write {}"), locked},
      {"errno 5", system_error(5), locked},
      {"errno 28", system_error(28),
       "The disk is full. Free some space or choose another folder in Settings."},
      {"errno 32", system_error(32), "A game file is in use. Close the game and try again."},
      {"errno 33", system_error(33), "A game file is in use. Close the game and try again."},
      {"errno 2", system_error(2),
       "A file the launcher needs is missing. Use Check files on the game's page."},
      {"errno 1", system_error(1),
       "The install folder can't be written. Choose another folder in Settings."},
      {"errno 20", system_error(20),
       "Something went wrong reading or writing the game files. Use Check files on the game's "
       "page."},
      {"short write without errno", system_error(SystemError::Kind::Other, "short"),
       "Something went wrong reading or writing the game files. Use Check files on the game's "
       "page."},
      {"http time-out under context", with(http(HttpError::Kind::Timeout), "fetch"),
       "Can't reach the servers. Check your internet connection."},
      {"http connect", http(HttpError::Kind::Connect),
       "Can't reach the servers. Check your internet connection."},
      {"http cut-off body", http(HttpError::Kind::Other),
       "The connection dropped. Press Install to carry on where it left off."},
      {"signature marker", message_error("signature does not match"), security},
      {"did not match marker",
       message_error("the build manifest did not match what the server announced"), security},
      {"marker shown unchanged",
       message_error("The copy of Vornhale didn't match. The original folder was left as it was."),
       "The copy of Vornhale didn't match. The original folder was left as it was."},
      {"free space marker", message_error("not enough free space on /games (need about 3 GB)"),
       "not enough free space on /games (need about 3 GB)"},
      {"markers are case-sensitive", message_error("choose a full path"), generic},
      {"text cancelled is not the kind", message_error("cancelled"), generic},
      {"no such game", Error(NoSuchGame{}), generic},
      {"context marker counts, inner does not",
       with(message_error("isn't available"), "start the game"), generic},
      {"network after api_error_as_message", api_error_as_message(ApiError::network("refused")),
       generic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_message(c.error), c.sentence) << c.name;
  }
}

TEST(ErrorChain, TextIsOutermostAndKindLooksThroughContext) {
  Error e(Corrupt{"part 7"});
  EXPECT_EQ(e.text(), "part 7 did not check out");
  // Each call puts its text in front of the earlier ones, so the context added last is what text()
  // and what() return, and the chain ends in the cause.
  e.add_context("download parts");
  e.add_context("install vornhale");
  EXPECT_STREQ(e.what(), "install vornhale");
  EXPECT_TRUE(e.is<Corrupt>());
  EXPECT_FALSE(e.is<Cancelled>());
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"install vornhale", "download parts",
                                                 "part 7 did not check out"}));
}

TEST(ErrorChain, WithContextWrapsThrownErrorsOnce) {
  try {
    // The lambda throws, so control goes to the handler; FAIL() is reached only if with_context
    // swallows the error.
    with_context("save the sign-in", [] { throw system_error(ENOSPC); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "save the sign-in");
    // An assertion rather than an expectation: it leaves the test on null, before the next line
    // dereferences the pointer.
    ASSERT_NE(e.find<SystemError>(), nullptr);
    EXPECT_EQ(e.find<SystemError>()->code, ENOSPC);
  }
  // When nothing is thrown the callable's result is passed through and the context has no effect.
  EXPECT_EQ(with_context("unused", [] { return 7; }), 7);
}

TEST(ErrorChain, HttpErrorReportsItsSource) {
  Error e(HttpError{HttpError::Kind::Other, "recv failure",
                    SystemError{ECONNRESET, SystemError::Kind::Other, "reset by peer"}});
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"recv failure", "reset by peer"}));
  // The kind test does not look into the cause's own sources.
  EXPECT_FALSE(e.is<SystemError>());
}

TEST(ErrorKinds, TextsAndDebugForms) {
  // text() puts a prefix before a network failure's detail, but for an API reply it is the message
  // alone, without status or code.
  EXPECT_EQ(Error(ApiError::network("timed out")).text(), "can't reach the servers: timed out");
  EXPECT_EQ(Error(ApiError::api(404, "nope", "No such thing.", nullptr)).text(), "No such thing.");
  EXPECT_EQ(Error(DownloadExpired{}).text(), "the download token expired");
  EXPECT_EQ(Error(Cancelled{}).text(), "cancelled");
  EXPECT_EQ(Error(NoSuchGame{}).text(), "That game isn't in your library.");
  // Kinds without data print just their name. Strings inside the other forms are quoted, and a
  // null body is printed as the word null.
  EXPECT_EQ(debug_form(Cancelled{}), "Cancelled");
  EXPECT_EQ(debug_form(NoSuchGame{}), "NoSuchGame");
  EXPECT_EQ(debug_form(DownloadExpired{}), "DownloadExpired");
  EXPECT_EQ(debug_form(SignInError::TimedOut), "TimedOut");
  EXPECT_EQ(debug_form(NotInstalled{"A"}), "NotInstalled(\"A\")");
  EXPECT_EQ(debug_form(Corrupt{"x"}), "Corrupt { what: \"x\" }");
  EXPECT_EQ(debug_form(ApiError::network("t")), "Network(\"t\")");
  EXPECT_EQ(debug_form(ApiError::api(500, "c", "m", nullptr)),
            "Api { status: 500, code: \"c\", message: \"m\", body: null }");
}

TEST(ApiErrorAsMessage, KeepsOnlyTheText) {
  Error api = api_error_as_message(ApiError::api(401, "expired", "Sign in again.", nullptr));
  EXPECT_EQ(api.text(), "Sign in again.");
  // The status 401 is gone along with the kind, so user_message can no longer choose the
  // signed-out sentence by it.
  EXPECT_FALSE(api.is<ApiError>());
  EXPECT_TRUE(api.is<Message>());
  EXPECT_EQ(api_error_as_message(ApiError::network("refused")).text(),
            "can't reach the servers: refused");
}

}  // namespace
}  // namespace kvr
