// What a build of the launcher trusts and where it looks for releases. Each
// executable links its own definition, generated at configure time.
#pragma once

#include <chrono>
#include <string_view>

namespace qz {

struct FetchBounds;

// The Ed25519 release key: 64 lowercase hexadecimal digits and a line feed.
std::string_view release_key_text();

// The https URL of the release manifest used when QZ_RELEASES_URL is unusable.
std::string_view default_releases_url();

// The bounds of the launcher's requests: the fetch library's own figures in
// every build but the one that trusts the test key, whose tests see a bound
// run out within seconds.
FetchBounds launcher_fetch_bounds();

// How long a launcher waits for another one's lock: kLauncherLockWait in
// every build but the test-key one, whose tests hold a first launcher only
// for as long as its request bounds allow.
std::chrono::milliseconds launcher_lock_wait();

}  // namespace qz
