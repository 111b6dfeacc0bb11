#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/error.h"
#include "feed/manifest.h"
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

// Fetches, decodes, reads and normalises the feed at `url`, falling back to `backup_url` (when
// not empty) for the fetch. The result is cached under `url`. When neither location yields a feed
// the error is "get yml info failure", and `fetch_failure`, when given, receives the last
// attempt's own failure for the log.
Result<Config> parse_yml(const net::HttpClient& client, const std::string& url, const std::string& backup_url,
                         std::optional<FetchFailure>* fetch_failure = nullptr);

std::optional<Config> get_config_from_map(const std::string& url);

// The component of `role` in the feed at `feed_url`, read through the cache.
Result<Component> get_alternate_component(const net::HttpClient& client, const std::string& feed_url,
                                          const std::string& role);

}  // namespace oi::feed
