#include "fetch/release_files.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "fetch/release_file.h"

namespace qz {
namespace {

using Clock = std::chrono::steady_clock;

// How long files after a failed one may go on with the request they are in:
// what the server has sent is in the socket buffers and on the wire, and
// cancelling throws it away. Over a link cut every 16 KiB with eight files in
// flight, cancelling at once made the server send 6.4 % of a 250 KiB release
// twice; the rest of a request's bytes in flight arrive within a few round
// trips (tens of milliseconds), so one second keeps them without making a
// failing start wait for a long body.
constexpr auto kStopGrace = std::chrono::seconds(1);

// One file in flight: its sink belongs to the caller until finish or close.
struct Active {
  std::size_t index = 0;
  BodySink* sink = nullptr;
  std::unique_ptr<ReleaseFileTransfer> transfer;
  bool requesting = false;
  // Whether another file was in flight when its request started.
  bool accompanied = false;
};

bool same_content(const Entry& a, const Entry& b) {
  return a.sha256.size() == b.sha256.size() &&
         std::equal(a.sha256.begin(), a.sha256.end(), b.sha256.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// A request made beside others that the server would not take: a busy
// answer, or a connection refused or dropped before any answer. Such a
// server may still serve one connection.
bool refused_company(const BodyFetches::Ended& ended) {
  if (ended.result) return false;
  if (ended.outcome.refused_status == 429 || ended.outcome.refused_status == 503) return true;
  return !ended.outcome.answered && ended.outcome.limit == FetchLimit::none;
}

}  // namespace

std::expected<void, UpdateError> fetch_release_files(HttpAgent& agent,
                                                     std::span<const ReleaseFileJob> files,
                                                     const ReleaseFileCalls& calls,
                                                     std::size_t in_flight) {
  std::size_t limit = std::max<std::size_t>(in_flight, 1);
  std::set<std::size_t> pending;
  for (std::size_t i = 0; i < files.size(); ++i)
    pending.insert(pending.end(), i);
  std::vector<Active> active;
  std::optional<std::pair<std::size_t, UpdateError>> first_error;
  // Until when files after the first error may end the request they are in.
  std::optional<Clock::time_point> stop_by;
  BodyFetches fetches(agent);

  auto find = [&](std::size_t index) {
    return std::find_if(active.begin(), active.end(),
                        [index](const Active& a) { return a.index == index; });
  };
  // Leaves a file in flight: its bytes stay with its sink's owner.
  auto drop = [&](std::size_t index) {
    auto found = find(index);
    if (found == active.end()) return;
    if (found->requesting) fetches.cancel(index);
    // What arrived is kept as far as it can be; the next start reads what
    // is on the disk again in any case.
    (void)found->sink->flush();
    active.erase(found);
    calls.close(index);
  };
  auto failed = [&](std::size_t index, UpdateError error) {
    if (first_error && first_error->first < index) return;
    first_error.emplace(index, std::move(error));
    if (!stop_by) stop_by = Clock::now() + kStopGrace;
    // Those after it make no further request (the loop below leaves them
    // once their request ends) and are left when the grace runs out.
  };
  auto stopped = [&](const Active& a) { return first_error && a.index > first_error->first; };
  auto drop_stopped = [&] {
    std::vector<std::size_t> later;
    for (const Active& a : active) {
      if (stopped(a)) later.push_back(a.index);
    }
    for (std::size_t i : later)
      drop(i);
  };
  // A file whose transfer has its result.
  auto complete = [&](std::size_t index) {
    auto found = find(index);
    std::expected<void, UpdateError> result = *found->transfer->result();
    active.erase(found);
    if (result) {
      if (auto finished = calls.finish(index); !finished)
        failed(index, std::move(finished.error()));
    } else {
      calls.close(index);
      failed(index, std::move(result.error()));
    }
  };

  for (;;) {
    // Files start in list order, so that their first notes keep it.
    while (active.size() < limit && !pending.empty()) {
      std::size_t index = *pending.begin();
      if (first_error && first_error->first < index) break;
      const Entry& entry = *files[index].entry;
      bool busy = std::any_of(active.begin(), active.end(), [&](const Active& a) {
        return same_content(*files[a.index].entry, entry);
      });
      if (busy) break;
      pending.erase(pending.begin());
      auto sink = calls.open(index);
      if (!sink) {
        failed(index, std::move(sink.error()));
        continue;
      }
      if (*sink == nullptr) continue;
      Active started;
      started.index = index;
      started.sink = *sink;
      started.transfer = std::make_unique<ReleaseFileTransfer>(
          agent.bounds(), files[index].url, entry, **sink, [&calls, index](std::uint64_t from) {
            if (calls.note) calls.note(index, from);
          });
      active.push_back(std::move(started));
    }
    if (first_error) {
      std::erase_if(pending, [&](std::size_t i) { return i > first_error->first; });
    }

    // Each file not in a request makes its next one, waits, or is done.
    Clock::time_point wake = Clock::time_point::max();
    std::vector<std::size_t> done;
    std::vector<std::size_t> left;
    for (Active& a : active) {
      if (a.requesting) {
        if (stopped(a)) wake = std::min(wake, *stop_by);
        continue;
      }
      ReleaseFileTransfer& transfer = *a.transfer;
      if (stopped(a) && !transfer.result()) {
        left.push_back(a.index);
        continue;
      }
      if (!transfer.result()) {
        if (auto wait = transfer.wait()) {
          wake = std::min(wake, wait->until);
          continue;
        }
        transfer.prepare();
      }
      if (transfer.result()) {
        done.push_back(a.index);
        continue;
      }
      a.accompanied = active.size() > 1;
      fetches.start(a.index, transfer.url(), transfer.request(), transfer.receiver());
      a.requesting = true;
    }
    for (std::size_t index : left)
      drop(index);
    for (std::size_t index : done) {
      if (find(index) != active.end()) complete(index);
    }
    if (!done.empty() || !left.empty()) continue;  // room for the next files
    if (stop_by && Clock::now() >= *stop_by) {
      std::size_t before = active.size();
      drop_stopped();
      if (active.size() != before) continue;
    }
    if (active.empty()) {
      if (pending.empty()) break;
      continue;
    }

    if (fetches.running() == 0) {
      std::this_thread::sleep_until(wake);
      continue;
    }
    for (BodyFetches::Ended& ended : fetches.run(wake)) {
      auto found = find(ended.id);
      if (found == active.end()) continue;
      found->requesting = false;
      if (refused_company(ended) && (found->accompanied || active.size() > 1)) {
        // From here on one connection at a time; this file goes first.
        limit = 1;
        std::size_t index = found->index;
        active.erase(found);
        calls.close(index);
        pending.insert(index);
        continue;
      }
      found->transfer->ended(std::move(ended.result), ended.outcome);
    }
  }
  if (first_error) return std::unexpected(std::move(first_error->second));
  return {};
}

}  // namespace qz
