#include "client/internal/ca.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "support/pki.h"

namespace torv::client::internal {
namespace {

namespace fs = std::filesystem;

X509Ptr loadOne(const std::string& path) {
  auto certs = loadCACertificates(path);
  if (!certs || certs->empty()) return nullptr;
  return std::move(certs->front());
}

// verifies runs the chain check a handshake runs on `leaf` against `store`.
bool verifies(X509_STORE* store, X509* leaf) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1) return false;
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1;
}

// A folder laid out as the system's: each root under its subject hash.
struct HashedDir {
  fs::path dir;
  explicit HashedDir(const testsupport::TestPKI& pki, const std::string& name) {
    dir = fs::path(pki.Dir()) / name;
    fs::create_directories(dir);
  }
  void add(const std::string& caFile, X509* ca) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca));
    fs::copy_file(caFile, dir / hash, fs::copy_options::overwrite_existing);
  }
};

TEST(TrustStore, SystemRootsFromTheHashedFolder) {
  const testsupport::TestPKI& pki = testsupport::SharedPKI();
  testsupport::TestPKI other;
  X509Ptr ca = loadOne(pki.CAFile());
  X509Ptr otherCA = loadOne(other.CAFile());
  X509Ptr leaf = loadOne(pki.CertFile());
  ASSERT_TRUE(ca && otherCA && leaf);

  HashedDir withRoot(pki, "with-root");
  withRoot.add(pki.CAFile(), ca.get());
  HashedDir otherRoot(other, "other-root");
  otherRoot.add(other.CAFile(), otherCA.get());
  const std::string withRootDir = withRoot.dir.string(), otherRootDir = otherRoot.dir.string();
  const std::string bundle = pki.CAFile(), otherBundle = other.CAFile();

  std::vector<X509Ptr> none;
  std::vector<X509Ptr> extraOK;
  extraOK.push_back(loadOne(pki.CAFile()));
  struct Case {
    const char* name;
    const char* file;
    const char* dir;
    const std::vector<X509Ptr>& extra;
    bool ok;
  };
  const Case cases[] = {
      {"root in the folder", nullptr, withRootDir.c_str(), none, true},
      {"root in the folder, another bundle unread", otherBundle.c_str(), withRootDir.c_str(), none, true},
      {"only another root in the folder", nullptr, otherRootDir.c_str(), none, false},
      // With a hashed folder the bundle is not read: the system writes both from one list.
      {"root only in the bundle beside a hashed folder", bundle.c_str(), otherRootDir.c_str(), none, false},
      {"root in the bundle, no folder", bundle.c_str(), nullptr, none, true},
      {"root in the bundle, folder without hash links", bundle.c_str(), pki.Dir().c_str(), none, true},
      {"nothing", nullptr, nullptr, none, false},
      {"root given as extra beside another folder", nullptr, otherRootDir.c_str(), extraOK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509StorePtr store = trustStoreAt(c.file, c.dir, c.extra);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(verifies(store.get(), leaf.get()), c.ok);
  }
}

// The first verifications against a shared store read the root from the folder on several
// threads at once; ThreadSanitizer checks they do so without a race.
TEST(TrustStore, FirstLookupsOnManyThreads) {
  const testsupport::TestPKI& pki = testsupport::SharedPKI();
  X509Ptr ca = loadOne(pki.CAFile());
  X509Ptr leaf = loadOne(pki.CertFile());
  ASSERT_TRUE(ca && leaf);
  HashedDir dir(pki, "threads-root");
  dir.add(pki.CAFile(), ca.get());
  X509StorePtr store = trustStoreAt(nullptr, dir.dir.string().c_str(), {});
  ASSERT_NE(store, nullptr);
  std::vector<int> ok(8, 0);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ok.size(); ++i) {
      // Each thread verifies its own copy of the leaf, as each handshake parses its own.
      threads.emplace_back([&, i] {
        X509Ptr mine(X509_dup(leaf.get()));
        ok[i] = mine && verifies(store.get(), mine.get());
      });
    }
  }
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace torv::client::internal
