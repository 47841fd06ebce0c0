#include "update/digest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/sha256.h"
#include "update/hex.h"

namespace qz {
namespace {

constexpr std::size_t kReadBufferSize = 65536;

std::optional<sha256::Digest> sha256_digest(os::ReadFile& file, std::span<std::byte> buffer) {
  sha256::Hasher hasher;
  for (;;) {
    auto count = file.read(buffer);
    if (!count) return std::nullopt;
    if (*count == 0) break;
    hasher.update(std::span(buffer).first(*count));
  }
  return hasher.finish();
}

}  // namespace

std::string digest_to_text(std::span<const std::byte, 32> digest) {
  return hex::encode(digest);
}

std::string sha256_text(std::string_view bytes) {
  auto digest = sha256::digest(std::as_bytes(std::span(bytes.data(), bytes.size())));
  // Without a digest the text stays empty, which equals no digest text, so a
  // failing library rejects a download rather than accepting it.
  if (!digest) return {};
  return digest_to_text(*digest);
}

void DigestStream::add(std::string_view piece) {
  hasher_.update(std::as_bytes(std::span(piece.data(), piece.size())));
}

std::string DigestStream::finish() {
  auto digest = hasher_.finish();
  if (!digest) return {};
  return digest_to_text(*digest);
}

std::optional<std::string> sha256_own_file(const std::filesystem::path& path) {
  auto file = os::ReadFile::open_own(path);
  if (!file) return std::nullopt;
  std::vector<std::byte> buffer(kReadBufferSize);
  auto digest = sha256_digest(*file, buffer);
  if (!digest) return std::nullopt;
  return digest_to_text(*digest);
}

std::vector<std::optional<sha256::Digest>> sha256_files(
    std::size_t count, const std::function<std::filesystem::path(std::size_t)>& path_of,
    const std::function<std::uint64_t(std::size_t)>& size_of, unsigned threads) {
  std::vector<std::optional<sha256::Digest>> digests(count);
  // Each thread takes the next file not yet taken; each result has one
  // writer, and the threads are joined before the results are read.
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;  // guarded by failure_lock
  auto work = [&] {
    try {
      // One buffer for every file of the thread: with a buffer per file,
      // glibc gives the heap back and faults it in again for each of
      // thousands of small files.
      std::vector<std::byte> buffer(kReadBufferSize);
      for (std::size_t i = next++; i < count; i = next++) {
        // Opened as a regular file: a FIFO at the path would hold the
        // thread for ever.
        auto file = os::ReadFile::open_regular(path_of(i));
        if (!file) continue;
        auto info = file->info();
        if (!info || info->size != size_of(i)) continue;
        digests[i] = sha256_digest(*file, buffer);
      }
    } catch (...) {
      std::lock_guard hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  // The caller's thread reads too; no thread is started without a file.
  std::size_t helpers = std::min<std::size_t>(std::max(threads, 1U), count);
  if (helpers > 0) --helpers;
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 1; t < helpers + 1; ++t)
      pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those that started, and this one, read
    // every file all the same.
  }
  work();
  for (std::thread& thread : pool)
    thread.join();
  if (failure) std::rethrow_exception(failure);
  return digests;
}

std::string lowercase_digest(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
  return lower;
}

bool is_digest_text(std::string_view text) {
  return text.size() == kDigestTextSize && std::all_of(text.begin(), text.end(), hex::is_digit);
}

bool digest_matches(std::string_view computed, std::string_view listed) {
  // An empty text stands for a digest that could not be computed.
  return !computed.empty() && computed == listed;
}

}  // namespace qz
