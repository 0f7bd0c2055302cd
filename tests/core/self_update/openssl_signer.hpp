// Update keys and package signatures made with the openssl command line, independently of the
// launcher's own signing code: a fresh Ed25519 key, raw signatures with `pkeyutl -rawin`, and
// the BLAKE2b-512 digest of `dgst -blake2b512` for the prehashed form.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/crypto.hpp"
#include "core/base/files.hpp"
#include "tests/core/install/test_files.hpp"

extern char** environ;

namespace kvr::test {

namespace fs = std::filesystem;

inline void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[1];
}

inline void put_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

class OpensslSigner {
 public:
  // `id` is the 8-byte key id the key text and signatures carry.
  explicit OpensslSigner(const fs::path& dir, std::string id = "\x12\x34\x56\x78\x9a\xbc\xde\xf0")
      : dir_(dir), id_(std::move(id)) {
    key_ = dir_ / "update-key.pem";
    run_openssl({"genpkey", "-algorithm", "ed25519", "-out", key_.string()});
    run_openssl({"pkey", "-in", key_.string(), "-pubout", "-outform", "DER", "-out",
                 (dir_ / "pub.der").string()});
    std::string der = read_file(dir_ / "pub.der");
    public_key_ = der.substr(der.size() - 32);
  }

  std::string id_hex() const {
    std::string hex = to_hex(id_);
    for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }

  // The product's key text: base64 of the comment line and the key record line.
  std::string key_text() const {
    std::string record = "Ke" + id_ + public_key_;
    return base64_encode("KVR launcher update signing key, key id " + id_hex() + "\n" +
                         base64_encode(record) + "\n");
  }

  // A raw Ed25519 signature over `message`, by openssl.
  std::string sign(std::string_view message) const {
    put_file(dir_ / "message", message);
    run_openssl({"pkeyutl", "-sign", "-inkey", key_.string(), "-rawin", "-in",
                 (dir_ / "message").string(), "-out", (dir_ / "sig").string()});
    return read_file(dir_ / "sig");
  }

  std::string blake2b512(std::string_view bytes) const {
    put_file(dir_ / "package", bytes);
    run_openssl({"dgst", "-blake2b512", "-binary", "-out", (dir_ / "digest").string(),
                 (dir_ / "package").string()});
    return read_file(dir_ / "digest");
  }

  // The signature text of a package offered as `statement` ("version=… file=…"); the id in the
  // signature line may differ from the key's.
  std::string signature(std::string_view package, const std::string& statement,
                        bool prehashed = false, const std::string* line_id = nullptr) const {
    std::string sig = sign(prehashed ? blake2b512(package) : std::string(package));
    std::string statement_sig = sign(sig + statement);
    std::string record = std::string(prehashed ? "Kh" : "Ke") + (line_id ? *line_id : id_) + sig;
    return "signed by the test\n" + base64_encode(record) + "\nstatement: " + statement + "\n" +
           base64_encode(statement_sig) + "\n";
  }

  const std::string& id() const { return id_; }

 private:
  fs::path dir_;
  std::string id_;
  fs::path key_;
  std::string public_key_;
};

}  // namespace kvr::test
