/*
 * Checks the life of a manifest from its JSON text to the files it describes: writing and reading
 * it, the rule for its paths, opening it from a signed envelope, and then placing, marking
 * runnable and hashing files on disk. The helpers build small manifests with made-up hashes and
 * sign them with a key generated for the test. Most refusals are compared by their exact error
 * text, because the text shows which check turned the input down and so in what order the checks
 * run.
 */
#include "core/install/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;

// JSON errors end in the position where reading stopped. Cutting that off lets the tables state
// the reason alone; a text without a position comes back unchanged.
std::string strip_position(std::string text) {
  auto at = text.find(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// The random part of the name keeps tests that run at the same time out of each other's folder.
// `path` has its value before the constructor body creates the folder, and the destructor removes
// it with all it holds.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("kvr-manifest-" + to_hex(random_bytes(6)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// The hashes only have the right length and match no contents. The single chunk spans the whole
// size, and an empty file has no chunk, so the chunk sizes add up in both cases.
ManifestFile file_of(std::string path, uint64_t size) {
  ManifestFile f;
  f.path = std::move(path);
  f.size = size;
  f.sha256 = std::string(64, 'a');
  if (size > 0) f.chunks = {{std::string(64, 'b'), size}};
  return f;
}

Manifest sample_manifest() {
  Manifest m;
  m.format = "orbit-manifest";
  m.v = 1;
  m.build = "1.2.0";
  m.commit = "abc";
  m.flavour = "linux";
  m.created = -5;
  ManifestFile a = file_of("bin/run", 10);
  a.exec = true;
  // The chunk sizes 4 + 6 must equal the file's size of 10, or opening the signed manifest would
  // refuse it. Only this file has patches and the exec flag, so the sample covers both the filled
  // and the bare form.
  a.chunks = {{std::string(64, '1'), 4}, {std::string(64, '2'), 6}};
  a.patches = {{"1.1.0", "patches/x", 3, std::string(64, 'c')}};
  m.files = {a, file_of("data/empty", 0)};
  return m;
}

// A fresh key pair with its public half in base64, the form open_signed_manifest is given. `key`
// has to be declared before `key64`, since members are initialised in that order and the second
// reads the first.
struct Signer {
  Ed25519SigningKey key = Ed25519SigningKey::generate();
  std::string key64 = [this] {
    Ed25519PublicKey pub = key.public_key();
    return base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
  }();

  Envelope wrap(std::string_view json_text, std::string format = "orbit-signed-manifest") const {
    Envelope e{std::move(format), "rel-1", base64url_encode(json_text), ""};
    // The signature covers the encoded payload text, not the JSON inside it, so the payload must
    // be in place first. The format and kid are not part of what is signed.
    e.sig = base64url_encode(key.sign(e.payload));
    return e;
  }
};

// Turns every result into one string for the table. An error with contexts gives the outer text
// and the cause, as in "payload JSON / missing field `v`".
std::string open_outcome(const Signer& s, const Envelope& e) {
  try {
    return "ok:" + open_signed_manifest(e, "orbit", s.key64).build;
  } catch (const Error& err) {
    std::string out = strip_position(err.text());
    if (!err.contexts().empty()) out += " / " + strip_position(cause_text(err.cause()));
    return out;
  }
}

TEST(Manifest, WritesCompactAndReadsBackTheSameRecord) {
  Manifest m = sample_manifest();
  std::string text = write_manifest(m);
  std::string chunk1(64, '1'), chunk2(64, '2'), aaa(64, 'a'), ccc(64, 'c');
  // The exact text fixes the field order and what is left out: "exec" appears only when true,
  // while an empty "patches" is still written. Chunks are [hash, size] pairs. The doubled braces
  // are fmt's way of writing a single one.
  EXPECT_EQ(text,
            fmt::format(R"({{"format":"orbit-manifest","v":1,"build":"1.2.0","commit":"abc",)"
                        R"("flavour":"linux","created":-5,"files":[)"
                        R"({{"path":"bin/run","size":10,"sha256":"{0}","chunks":[["{1}",4],)"
                        R"(["{2}",6]],"patches":[{{"from":"1.1.0","key":"patches/x","size":3,)"
                        R"("sha256":"{3}"}}],"exec":true}},)"
                        R"({{"path":"data/empty","size":0,"sha256":"{0}","chunks":[],)"
                        R"("patches":[]}}]}})",
                        aaa, chunk1, chunk2, ccc));
  EXPECT_EQ(read_manifest(text), m);
}

TEST(Manifest, ReaderRules) {
  std::string sha(64, 'a');
  // A record may come as an object, with its fields in any order and unknown ones skipped, or as
  // an array in field order, where only trailing optional fields may be missing. Numbers must fit
  // their type: 4294967296 is one more than a u32 holds.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"format":"f","v":1,"build":"b","commit":"c","flavour":"l","created":0,"files":[]})",
       "ok"},
      {R"({"files":[],"extra":[1,{}],"created":0,"flavour":"l","commit":"c","build":"b","v":1,)"
       R"("format":"f"})",
       "ok"},
      {R"({"format":"f","v":1,"build":"b","commit":"c","flavour":"l","files":[]})",
       "missing field `created`"},
      {R"({"format":"f","v":4294967296,"build":"b","commit":"c","flavour":"l","created":0,)"
       R"("files":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["f",1,"b","c","l",0,[["p",0,"s",[]]]])", "ok"},
      {R"(["f",1,"b","c","l",0])", "invalid length 6, expected struct Manifest with 7 elements"},
      {R"(["f",1,"b","c","l",0,[{"path":"p","size":-1,"sha256":"s","chunks":[]}]])",
       "invalid value: integer `-1`, expected u64"},
      {R"(["f",1,"b","c","l",0,[{"path":"p","size":1,"sha256":"s","chunks":[["h"]]}]])",
       "invalid length 1, expected a tuple of size 2"},
      {R"(["f",1,"b","c","l",0,[{"path":"p","size":1,"sha256":"s","chunks":[["h",1,2]]}]])",
       "trailing characters"},
      {R"(["f",1,"b","c","l",0,[{"path":"p","size":1,"sha256":"s","chunks":[],)"
       R"("patches":[{"from":"a","key":"k","size":1}]}]])",
       "missing field `sha256`"},
      {R"(["f",1,"b","c","l",0,[{"path":"p","size":1,"sha256":"s","chunks":[],"exec":1}]])",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    std::string got = "ok";
    try {
      read_manifest(c.text);
    } catch (const Error& e) {
      got = strip_position(e.text());
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
  Manifest m = read_manifest(R"(["f",1,"b","c","l",0,[{"path":"p","size":0,"sha256":"s",)"
                             R"("chunks":[]}]])");
  EXPECT_TRUE(m.files[0].patches.empty());
  EXPECT_FALSE(m.files[0].exec);
}

// Empty and "." pieces drop out, and what is left must not be empty. Two dots in a row are refused
// even inside a name, as in "a..b". The launcher's own folder is refused only as the first piece
// left, so "./.launcher/x" fails while ".hidden/.launcher" passes.
TEST(ManifestPath, Rule) {
  struct Case {
    const char* path;
    bool safe;
    const char* reduced;
  } cases[] = {
      {"bin/run", true, "bin/run"},
      {"a/b c/d.txt", true, "a/b c/d.txt"},
      {"./x", true, "x"},
      {"a//b/./c", true, "a/b/c"},
      {"a/", true, "a"},
      {".hidden/.launcher", true, ".hidden/.launcher"},
      {"launcher/x", true, "launcher/x"},
      {"../x", false, ""},
      {"a/../b", false, ""},
      {"a..b", false, ""},
      {"/abs", false, ""},
      {"C:x", false, ""},
      {"a\\b", false, ""},
      {"", false, ""},
      {".", false, ""},
      {"./", false, ""},
      {"//", false, ""},
      {".launcher", false, ""},
      {".launcher/install.json", false, ""},
      {"./.launcher/x", false, ""},
      {"a\nb", false, ""},
      {"a\tb", false, ""},
      {"a\x7f", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_safe(c.path), c.safe) << c.path;
    if (c.safe) {
      EXPECT_EQ(reduced_path(c.path), c.reduced) << c.path;
    }
  }
  // The length is given because a plain C string would end at the zero byte and be checked as just
  // "a".
  EXPECT_FALSE(path_is_safe(std::string("a\0b", 3)));
}

// Paths are compared in reduced form, so "a/b" and "./a//b" are the same place, but the error
// quotes the later one as it was written. Nesting counts whole pieces: "bc" may stand beside
// "b/c", while "data" clashes with "data/x" in either order.
TEST(ManifestPath, FilesMustNotShareOrNestTheirPlaces) {
  auto outcome = [](std::vector<std::string> paths) {
    std::vector<ManifestFile> files;
    for (auto& p : paths) files.push_back(file_of(p, 0));
    try {
      check_manifest_paths(files);
      return std::string("ok");
    } catch (const Error& e) {
      return e.text();
    }
  };
  EXPECT_EQ(outcome({"a", "b/c", "b/d", "bc"}), "ok");
  EXPECT_EQ(outcome({"a/b", "./a//b"}), "unsafe path in manifest: ./a//b");
  EXPECT_EQ(outcome({"data", "data/x"}), "unsafe path in manifest: data/x");
  EXPECT_EQ(outcome({"data/x/y", "data"}), "unsafe path in manifest: data");
  EXPECT_EQ(outcome({"ok", "../bad"}), "unsafe path in manifest: ../bad");
}

TEST(SignedManifest, OpensAndChecksInOrder) {
  Signer s;
  Manifest good = sample_manifest();
  // The changed manifest is signed again, so its signature holds and the refusal comes from the
  // check the change was meant for.
  auto with = [&](auto change) {
    Manifest m = good;
    change(m);
    return s.wrap(write_manifest(m));
  };
  struct Case {
    const char* what;
    Envelope envelope;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"good", s.wrap(write_manifest(good)), "ok:1.2.0"},
      {"kid changed",
       [&] {
         Envelope e = s.wrap(write_manifest(good));
         e.kid = "other";
         return e;
       }(),
       "ok:1.2.0"},
      {"envelope of the plain manifest kind", s.wrap(write_manifest(good), "orbit-manifest"),
       "expected a orbit-signed-manifest, got orbit-manifest"},
      {"version 2", with([](Manifest& m) { m.v = 2; }), "unsupported manifest orbit-manifest v2"},
      {"other prefix", with([](Manifest& m) { m.format = "comet-manifest"; }),
       "unsupported manifest comet-manifest v1"},
      {"unsafe path", with([](Manifest& m) { m.files[1].path = "C:x"; }),
       "unsafe path in manifest: C:x"},
      {"own folder", with([](Manifest& m) { m.files[1].path = ".launcher/install.json"; }),
       "unsafe path in manifest: .launcher/install.json"},
      {"same place twice", with([](Manifest& m) { m.files[1].path = "./bin//run"; }),
       "unsafe path in manifest: ./bin//run"},
      {"file is also a folder", with([](Manifest& m) { m.files[1].path = "bin/run/x"; }),
       "unsafe path in manifest: bin/run/x"},
      {"chunks one byte over, later file not looked at", with([](Manifest& m) {
         // The sizes now add up to 4 + 7 = 11 against 10. The second file's bad path would be
         // refused as well, so the error shows that the files are gone through one at a time and
         // the first failure ends it.
         m.files[0].chunks[1].size = 7;
         m.files[1].path = "../later";
       }),
       "chunks of bin/run do not add up to its size"},
      {"chunk sizes that wrap around", with([](Manifest& m) {
         // In 64 bits UINT64_MAX + 11 wraps around to 10, exactly the size of the file. A plain
         // sum would accept these chunks, so the adding has to notice the overflow.
         m.files[0].chunks = {{"h", UINT64_MAX}, {"h", 11}};
       }),
       "chunks of bin/run do not add up to its size"},
      {"payload not a manifest", s.wrap(R"({"format":"orbit-manifest"})"),
       "payload JSON / missing field `v`"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_outcome(s, c.envelope), c.expected) << c.what;

  Signer other;
  EXPECT_EQ(open_outcome(other, s.wrap(write_manifest(good))), "signature does not match");
  EXPECT_EQ(open_signed_manifest(s.wrap(write_manifest(good)), "orbit", s.key64), good);
}

TEST(InstallFilePath, PiecesStayBelowTheFolder) {
  EXPECT_EQ(install_file_path("/g", "bin/run"), fs::path("/g/bin/run"));
  // Joining with the path operator would let an absolute right-hand side replace the folder. Here
  // the leading slash is only an empty piece, and the result stays below "/g".
  EXPECT_EQ(install_file_path("/g", "/abs//x"), fs::path("/g/abs/x"));
  EXPECT_EQ(install_file_path("/g", ""), fs::path("/g"));
  EXPECT_EQ(install_file_path("/g", "a/."), fs::path("/g/a")) << "the place the rule reduces to";
  EXPECT_EQ(install_file_path("/g", "./a/./b"), fs::path("/g/a/b"));
}

// A file marked exec that lacks any of the three execute bits gets 0755 added to its mode: 0640
// becomes 0755, and 04744 keeps its setuid bit as 04755. With all three present, as in 0751, the
// mode is left alone. A file not marked exec keeps its mode, even when that is 0755.
TEST(MakeRunnable, AddsModeOnlyWhereAnExecuteBitIsMissing) {
  TempDir dir;
  struct Case {
    const char* path;
    mode_t before;
    bool exec;
    mode_t after;
  } cases[] = {
      {"a", 0640, true, 0755},   {"b", 0751, true, 0751},  {"c", 0700, true, 0755},
      {"d", 04744, true, 04755}, {"e", 0644, false, 0644}, {"f", 0755, false, 0755},
  };
  Manifest m;
  for (const Case& c : cases) {
    std::ofstream(dir.path / c.path) << "x";
    ASSERT_EQ(::chmod((dir.path / c.path).c_str(), c.before), 0);
    ManifestFile f = file_of(c.path, 1);
    f.exec = c.exec;
    m.files.push_back(f);
  }
  make_runnable(dir.path, m);
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / c.path).c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, which 0777 would
    // hide.
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.path;
  }
  // A link in place of a runnable file is refused; what it points to keeps its mode.
  std::ofstream(dir.path / "theirs") << "x";
  ASSERT_EQ(::chmod((dir.path / "theirs").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir.path / "theirs", dir.path / "link");
  ManifestFile linked = file_of("link", 1);
  linked.exec = true;
  m.files = {linked};
  EXPECT_THROW(make_runnable(dir.path, m), Error);
  // stat is asked about the target itself, to show that nothing was changed through the link
  // before the error.
  struct stat theirs {};
  ASSERT_EQ(::stat((dir.path / "theirs").c_str(), &theirs), 0);
  EXPECT_EQ(theirs.st_mode & 07777, 0644u);

  ManifestFile missing = file_of("nope", 1);
  missing.exec = true;
  m.files = {missing};
  try {
    make_runnable(dir.path, m);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is<SystemError>());
    EXPECT_EQ(e.find<SystemError>()->code, ENOENT);
  }
}

TEST(FileSha256, HashesInPiecesLikeInOne) {
  TempDir dir;
  std::ofstream(dir.path / "empty").close();
  EXPECT_EQ(file_sha256(dir.path / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length, 2 MiB + 12345 = 2,109,497 bytes, is odd, so with a buffer of any even size the
  // last piece is only partly filled. Hashing stale bytes from the rest of the buffer would change
  // the result.
  std::string big = random_bytes((1 << 20) * 2 + 12345);
  std::ofstream(dir.path / "big", std::ios::binary) << big;
  EXPECT_EQ(file_sha256(dir.path / "big"), sha256_hex(big));
  EXPECT_THROW(file_sha256(dir.path / "missing"), Error);
}

}  // namespace
}  // namespace kvr
