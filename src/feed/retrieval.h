#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/error.h"
#include "feed/manifest.h"
#include "feed/signature.h"
#include "net/http_client.h"

namespace oi::feed {

inline constexpr const char* kFeedFileName = "latest-mac.yml";
inline constexpr const char* kGetYmlFailure = "get yml info failure";
inline constexpr const char* kNotFound = "not found";
// Base for resolving relative locations when no feed location parses; downloads against it fail.
inline constexpr const char* kPlaceholderBase = "https://feed.localhost/";

// A feed location from FEED_URL in `env` or, winning over it, the argument after the first
// "--feed-url" in `args`. A location ending in "/" gets "latest-mac.yml" appended.
std::optional<std::string> get_feed_url_from_env(const std::vector<std::string>& args, const Environment& env);

// A response whose head arrived; a body that broke off is recorded in `body_status`.
struct FeedResponse {
    net::HttpHead head;
    std::string body;
    Status body_status;
};

// What one attempt at a feed may take: a body beyond either bound is no response.
struct FeedLimits {
    std::uint64_t max_bytes = 8ull * 1024 * 1024;
    std::chrono::milliseconds deadline{60'000};
};

// Two attempts, the second right after the first. An attempt fails when no response comes, when
// the response's status is not 2xx (its body is not read) or when the body passes `limits`; each
// failure is logged. After two, the error is the second attempt's failure.
//
// The request asks for every content encoding the client decodes (the bounds apply to the decoded
// bytes) and tells caches on the way to ask the origin again.
Result<FeedResponse> get_url_response(const net::HttpClient& client, const std::string& url,
                                      const FeedLimits& limits = {});

// Why the last attempt at a location failed.
struct FetchFailure {
    std::string url;
    Error error;
};

// Whom a feed must come from before it is read. The default takes a feed as it comes: a product
// built without a key behaves as it always has.
struct FeedTrust {
    // The keys the feed's signature file, fetched from signature_url beside it, must verify
    // against (any one of them) over the feed's exact bytes; none: feeds are not signed.
    std::vector<FeedPublicKey> keys;
    // The version of the product installed now, when known. A signed feed of an older version
    // is an old release replayed, and is refused like an unsigned one.
    std::optional<std::string> installed_version;
};

// "<feed location>.sig": the signature file's location, before any query or fragment.
std::string signature_url(std::string_view feed_url);

// Orders two versions of the form "1.2.3" (any number of numeric parts, missing ones 0), each
// optionally followed by "-pre.release" (lower than the version without it, parts compared as
// numbers when both are numeric and as text otherwise) and "+build" (ignored). None when either
// is not of that form.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// Fetches, decodes, reads and normalises the feed at `url`, falling back to `backup_url` (when
// not empty) for the fetch. The result is cached under `url`. When neither location yields a feed
// the error is "get yml info failure", and `fetch_failure`, when given, receives the last
// attempt's own failure for the log. With keys in `trust`, a location whose feed is not signed
// by one of them, or whose signed feed is older than the installed version, yields no feed; so
// does one whose `expires` has passed or does not read, signed or not.
Result<Config> parse_yml(const net::HttpClient& client, const std::string& url, const std::string& backup_url,
                         std::optional<FetchFailure>* fetch_failure = nullptr, const FeedTrust& trust = {});

std::optional<Config> get_config_from_map(const std::string& url);

// The component of `role` in the feed at `feed_url`, read through the cache; the feed must meet
// `trust` as the main one does, and be the release `release_version` of the run: another
// release's digest would let that release's archive pass for this one's.
Result<Component> get_alternate_component(const net::HttpClient& client, const std::string& feed_url,
                                          const std::string& role, const std::string& release_version,
                                          const FeedTrust& trust = {});

}  // namespace oi::feed
