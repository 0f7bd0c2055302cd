/*
 * Checks how a sign-in token is kept in a file of its own per environment, against the real file
 * system. The fixture points KVR_DATA_DIR at a temporary folder and clears KVR_TOKEN_FILE, so a
 * test starts with no stored token. Tests then plant files or go through write_token and
 * set_token, and compare what read_token returns with what lies on disk. Environment variables
 * belong to the whole process, so these tests must not run on parallel threads of one process.
 */
#include "core/api/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/files.hpp"
#include "core/local/folders.hpp"
#include "tests/core/install/test_files.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// A temp data folder through KVR_DATA_DIR and no token override, both put back afterwards.
class TokenStoreTest : public ::testing::Test {
 protected:
  // Both variables are saved before either is changed; saved later, the test's own value would be
  // the one put back.
  void SetUp() override {
    save("KVR_DATA_DIR");
    save("KVR_TOKEN_FILE");
    ::setenv("KVR_DATA_DIR", (dir_ / "data").c_str(), 1);
    ::unsetenv("KVR_TOKEN_FILE");
  }
  // An entry without a value means the variable was not set, and it is unset again rather than set
  // to "", because an empty KVR_TOKEN_FILE has a meaning of its own.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The value is copied into a string at once, since a later setenv of the same name may
  // invalidate the pointer from getenv.
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path data() const { return dir_ / "data"; }

  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fills in the environment and the token and leaves the other members at their defaults, which is
// enough for set_token.
ApiClient client_for(Environment env, std::optional<std::string> token) {
  ApiClient c;
  c.environment = env;
  c.token = std::move(token);
  return c;
}

TEST_F(TokenStoreTest, FileNamesFollowTheEnvironment) {
  EXPECT_EQ(token_file_path(Environment::Production), data() / "sign-in-production.token");
  EXPECT_EQ(token_file_path(Environment::Staging), data() / "sign-in-staging.token");
}

TEST_F(TokenStoreTest, ReadTrimsWhiteSpaceAndMissingOrBlankIsSignedOut) {
  struct Case {
    std::string content;
    std::optional<std::string> token;
  };
  // Trimming works on whole characters, not bytes: E3 80 80 and C2 A0 are dropped as white space,
  // while the A9 that ends C3 A9 stays with its letter. The blank inside "tok 2" is kept.
  const std::vector<Case> cases = {
      {"tok-1\n", "tok-1"},
      {"\t tok 2 \r\n", "tok 2"},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"\xe3\x80\x80tok\xc2\xa0", "tok"},  // ideographic space and no-break space
      {"tok\xc3\xa9", "tok\xc3\xa9"},      // a letter that ends in a continuation byte
      {"tok\xff", std::nullopt},           // not UTF-8
  };
  fs::path path = token_file_path(Environment::Production);
  EXPECT_EQ(read_token(Environment::Production), std::nullopt);  // no file at all
  for (const Case& c : cases) {
    write_bytes(path, c.content);
    EXPECT_EQ(read_token(Environment::Production), c.token) << c.content;
  }
  EXPECT_EQ(read_token(Environment::Staging), std::nullopt);
}

// Takes KVR_TOKEN_FILE through three states: a path is read instead of the stored file, an empty
// value gives an empty path and no token, and bytes that are not UTF-8 bring the stored file back.
TEST_F(TokenStoreTest, OverrideIsReadInsteadAndNeverWritten) {
  write_bytes(token_file_path(Environment::Production), "stored");
  fs::path named = dir_ / "named.token";
  write_bytes(named, "named-token\n");
  ::setenv("KVR_TOKEN_FILE", named.c_str(), 1);
  EXPECT_EQ(token_file_override(), named);
  EXPECT_EQ(read_token(Environment::Production), "named-token");

  ApiClient client = client_for(Environment::Production, "named-token");
  // Saving goes to the environment's own file even while the override is in force, so the named
  // file keeps its bytes, line feed included.
  set_token(client, "new");
  EXPECT_EQ(read_bytes(named), "named-token\n");
  EXPECT_EQ(read_bytes(token_file_path(Environment::Production)), "new");
  set_token(client, std::nullopt);
  EXPECT_TRUE(fs::exists(named));
  EXPECT_FALSE(fs::exists(token_file_path(Environment::Production)));

  ::setenv("KVR_TOKEN_FILE", "", 1);  // set but empty: names no file, so signed out
  // Stored again so that the empty result below comes from the override hiding a file that exists.
  write_bytes(token_file_path(Environment::Production), "stored");
  EXPECT_EQ(token_file_override(), fs::path());
  EXPECT_EQ(read_token(Environment::Production), std::nullopt);
  ::setenv("KVR_TOKEN_FILE", "\xff", 1);  // not UTF-8: as if unset
  EXPECT_EQ(token_file_override(), std::nullopt);
  EXPECT_EQ(read_token(Environment::Production), "stored");
}

TEST_F(TokenStoreTest, WriteIsOwnerOnlyAtomicAndLeavesNoTemporaryFile) {
  fs::path path = token_file_path(Environment::Staging);
  // A leftover temporary file of a crashed run with our process id does not stop the write.
  fs::path tmp = data() / fmt::format("sign-in-staging.tmp{}", ::getpid());
  // The temporary name swaps the extension for "tmp" and the process id: with id 42,
  // sign-in-staging.token is written through sign-in-staging.tmp42.
  EXPECT_EQ(atomic_temp_path(path), tmp);
  write_bytes(tmp, "half");
  mode_t old_mask = ::umask(0);  // the file's mode must not depend on the umask being strict
  write_token(Environment::Staging, "first");
  ::umask(old_mask);
  write_token(Environment::Staging, "second");
  EXPECT_EQ(read_bytes(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename());
  // The whole folder is listed, so this also shows that the planted "half" file is gone.
  EXPECT_EQ(names, std::vector<std::string>{"sign-in-staging.token"});
}

// The file must be written before client.token changes; in the other order a failed save would
// leave the client holding a token that is not on disk.
TEST_F(TokenStoreTest, SetTokenKeepsTheOldTokenWhenTheWriteFails) {
  ApiClient client = client_for(Environment::Production, std::nullopt);
  set_token(client, "old");
  EXPECT_EQ(client.token, "old");
  // A folder where the temporary file must go cannot be removed or replaced (even by root).
  fs::path tmp = atomic_temp_path(token_file_path(Environment::Production));
  // The inner folder makes the outer one non-empty, because a plain remove does delete an empty
  // folder.
  fs::create_directories(tmp / "in-the-way");
  try {
    set_token(client, "new");
    ADD_FAILURE() << "saved through a blocked temporary file";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "save the sign-in");
    EXPECT_TRUE(e.is<SystemError>());
  }
  EXPECT_EQ(client.token, "old");
  EXPECT_EQ(read_token(Environment::Production), "old");
}

// The client holds a token in memory with no file behind it. Deleting the absent file is no error,
// and the held token is dropped all the same.
TEST_F(TokenStoreTest, SigningOutWithoutAFileSucceeds) {
  ApiClient client = client_for(Environment::Production, "held");
  set_token(client, std::nullopt);
  EXPECT_EQ(client.token, std::nullopt);
  set_token(client, "t");
  set_token(client, std::nullopt);
  EXPECT_FALSE(fs::exists(token_file_path(Environment::Production)));
}

// A regular file stands where a parent folder is needed, so the data folder cannot be made, and
// the message gives its full path.
TEST_F(TokenStoreTest, DataFolderThatCannotBeCreatedNamesIt) {
  write_bytes(dir_ / "file", "x");
  ::setenv("KVR_DATA_DIR", (dir_ / "file" / "data").c_str(), 1);
  try {
    write_token(Environment::Production, "t");
    ADD_FAILURE() << "wrote below a file";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), fmt::format("create {}", (dir_ / "file" / "data").string()));
  }
}

}  // namespace
}  // namespace kvr
