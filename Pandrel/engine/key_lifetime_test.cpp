// The sync key and the batch key derived from it never reach freed memory: every heap block the
// process gives back while a bundle is built, sealed and released is searched for either key.
//
// The search runs in the sanitizer allocator's free hook, which sees each block (malloc, operator
// new and OpenSSL's allocations alike) before it is released; a build without that allocator skips.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/hkdf.h"
#include "crypto/symmetric_key.h"
#include "engine/operations.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define PANDREL_HAS_FREE_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PANDREL_HAS_FREE_HOOK 1
#endif
#endif

#ifdef PANDREL_HAS_FREE_HOOK
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace pandrel::engine {
namespace {

namespace fs = std::filesystem;

// What the free hook looks for, and what it found. Written only while no search runs.
struct Watch {
  std::atomic<bool> armed{false};
  const std::uint8_t* keys[2] = {nullptr, nullptr};
  std::atomic<std::size_t> blocks_searched{0};
  std::atomic<std::size_t> blocks_with_a_key{0};
};
Watch gWatch;

#ifdef PANDREL_HAS_FREE_HOOK
bool holds(const std::uint8_t* block, std::size_t size, const std::uint8_t* key) {
  // A block that holds at least half of the key in one run counts: a key is never split on purpose.
  constexpr std::size_t kRun = 16;
  if (size < kRun) return false;
  for (std::size_t offset = 0; offset + kRun <= 32; offset += kRun) {
    if (::memmem(block, size, key + offset, kRun) != nullptr) return true;
  }
  return false;
}

// The allocator takes hooks only in pairs.
void on_malloc(const volatile void*, std::size_t) {}

void on_free(const volatile void* pointer) {
  if (pointer == nullptr || !gWatch.armed.load(std::memory_order_acquire)) return;
  const auto* block = const_cast<const std::uint8_t*>(static_cast<const volatile std::uint8_t*>(pointer));
  const std::size_t size = __sanitizer_get_allocated_size(pointer);
  gWatch.blocks_searched.fetch_add(1, std::memory_order_relaxed);
  for (const std::uint8_t* key : gWatch.keys) {
    if (key != nullptr && holds(block, size, key)) {
      gWatch.blocks_with_a_key.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}
#endif

// Searches every block freed while it lives for the given keys (which must outlive it).
class FreedBlockSearch {
 public:
  FreedBlockSearch(const crypto::SecretBytes& sync_key, const crypto::SecretBytes& batch_key) {
    gWatch.keys[0] = sync_key.data();
    gWatch.keys[1] = batch_key.data();
    gWatch.blocks_searched = 0;
    gWatch.blocks_with_a_key = 0;
    gWatch.armed.store(true, std::memory_order_release);
  }
  ~FreedBlockSearch() { stop(); }
  void stop() { gWatch.armed.store(false, std::memory_order_release); }
  std::size_t searched() const { return gWatch.blocks_searched; }
  std::size_t found() const { return gWatch.blocks_with_a_key; }
};

class KeyLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef PANDREL_HAS_FREE_HOOK
    GTEST_SKIP() << "searching freed blocks needs the sanitizer allocator's free hook (the ASan build)";
#else
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    ASSERT_TRUE(installed);
#endif
    demo_ = pandrel::fixtures::write_demo_home(dir_ / "home");
    setenv("PANDREL_CALL_HISTORY_DB_PATH", demo_.store("call_history").c_str(), 1);
  }

  // The batch key the build will derive, computed straight into wiped storage.
  crypto::SecretBytes batch_key_for(const crypto::SymmetricKey& key, const std::string& batch) {
    const std::string info = "chunk-batch:" + batch;
    crypto::SecretBytes derived(32);
    EXPECT_TRUE(crypto::hkdf_sha256_into(key.bytes(), {}, {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()},
                                         derived.span())
                    .ok());
    return derived;
  }

  pandrel::fixtures::TempDir dir_{"pandrel-key-lifetime"};
  pandrel::fixtures::DemoHome demo_;
};

TEST_F(KeyLifetime, NoKeyByteIsLeftInFreedMemoryAfterABundleIsBuiltAndReleased) {
  auto key = crypto::SymmetricKey::generate();
  ASSERT_TRUE(key.ok());
  const std::string batch = "batch-key-lifetime";
  crypto::SecretBytes batch_key = batch_key_for(*key, batch);

  {
    // The search itself works: a plain copy of either key, freed, is found.
    FreedBlockSearch search(key->secret(), batch_key);
    delete new std::vector<std::uint8_t>(key->bytes().begin(), key->bytes().end());
    delete new std::vector<std::uint8_t>(batch_key.span().begin(), batch_key.span().end());
    search.stop();
    EXPECT_EQ(search.found(), 2u);
  }

  FreedBlockSearch search(key->secret(), batch_key);
  {
    BundleArguments arguments;
    arguments.chatDbPath = demo_.store("messages").string();
    arguments.addressbookDbPath = (dir_ / "home" / "Library/Application Support/AddressBook").string();
    arguments.userId = "user-1";
    arguments.deviceId = "device-1";
    arguments.syncKey = key->secret().clone();
    arguments.batchId = batch;
    arguments.outputDirectoryPath = (dir_ / "bundle").string();
    PreparedSyncBootstrapBundle bundle = prepareSyncBootstrapBundleWithProgress(arguments, nullptr);
    ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
    ASSERT_FALSE(bundle.parts.empty());
  }
  search.stop();
  EXPECT_GT(search.searched(), 1000u) << "the build frees many blocks; the hook must have seen them";
  EXPECT_EQ(search.found(), 0u) << "a freed block held the sync key or the batch key";
}

}  // namespace
}  // namespace pandrel::engine
