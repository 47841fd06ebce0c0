// Feeds arbitrary bytes to the block index reader, as the index of one fixed
// entry. Beyond not crashing, an accepted index must describe exactly that
// file: chunks in order, each within the index's greatest length, adding up
// to the entry's size, and the plan of a patch from any old copy must cover
// the file once, in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/block_index.h"
#include "update/manifest.h"
#include "update/patch_plan.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The entry every input is read for: a file of 3 MiB and a digest that the
// seed corpus's indexes carry.
qz::Entry fuzzed_entry() {
  qz::Entry entry;
  entry.path = "data/pack.bin";
  entry.sha256 = std::string(64, 'a');
  entry.size = 3 * 1024 * 1024;
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qz::Entry entry = fuzzed_entry();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = qz::read_block_index(bytes, entry);
  if (!index) return 0;
  if (!qz::usable_chunk_params(index->params)) fail("unusable figures accepted");
  std::uint64_t next = 0;
  for (const qz::Chunk& chunk : index->chunks) {
    if (chunk.offset != next) fail("chunks out of order");
    if (chunk.length == 0 || chunk.length > index->params.greatest) fail("chunk length");
    next += chunk.length;
  }
  if (next != entry.size) fail("chunks do not make up the file");

  // An old copy of the first bytes of the input, repeated.
  qz::OldCopyMatch match(*index);
  std::string old(64 * 1024, '\0');
  for (std::size_t i = 0; i < old.size(); ++i)
    old[i] = static_cast<char>(data[i % size]);
  match.add(old);
  auto found = match.finish();
  std::uint64_t at = 0;
  for (const qz::PatchSegment& segment : qz::plan_patch(*index, found, 0, {64 * 1024, 4})) {
    if (segment.offset != at || segment.length == 0) fail("plan does not cover the file in order");
    if (segment.old_offset && *segment.old_offset + segment.length > old.size()) {
      fail("plan copies beyond the old copy");
    }
    at += segment.length;
  }
  if (at != entry.size) fail("plan does not cover the file");
  return 0;
}
