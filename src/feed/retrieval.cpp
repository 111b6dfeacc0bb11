#include "feed/retrieval.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/process_args.h"
#include "core/strings.h"
#include "net/text_decode.h"
#include "net/url.h"

namespace oi::feed {

namespace {

// The process-wide cache of parsed feeds, keyed by the location exactly as it was asked for.
// The lock is held for one lookup or insertion, never across a request.
struct ConfigMap {
    std::mutex mutex;
    std::map<std::string, Config, std::less<>> entries;
};

ConfigMap& config_map() {
    static ConfigMap instance;
    return instance;
}

}  // namespace

std::optional<std::string> get_feed_url_from_env(const std::vector<std::string>& args) {
    std::optional<std::string> result;
    if (const char* value = std::getenv("FEED_URL"); value != nullptr && *value != '\0' && is_valid_utf8(value)) {
        log::app().info("get feed url from env: {}", value);
        result = value;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--feed-url") continue;
        // An empty value names no location: the environment's or the built-in one stands.
        if (i + 1 < args.size() && !args[i + 1].empty()) result = args[i + 1];
        break;
    }
    if (!result) return std::nullopt;
    if (result->ends_with('/')) *result += kFeedFileName;
    return result;
}

std::optional<std::string> get_feed_url_from_env() { return get_feed_url_from_env(process_args()); }

std::optional<FeedResponse> get_url_response(const net::HttpClient& client, const std::string& url,
                                             const FeedLimits& limits) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        FeedResponse response;
        const auto started = std::chrono::steady_clock::now();
        bool over_limit = false;
        net::StreamOutcome outcome = client.get_stream(
            url, {}, [](const net::HttpHead&) { return true; },
            [&](std::string_view piece) -> Status {
                // A feed is a few KB: a body that keeps coming, however slowly, is no feed.
                if (response.body.size() + piece.size() > limits.max_bytes)
                    over_limit = true;
                else if (std::chrono::steady_clock::now() - started > limits.deadline)
                    over_limit = true;
                if (over_limit)
                    return fail(ErrorKind::feed, "the feed is larger than " + std::to_string(limits.max_bytes) +
                                                     " bytes or took longer than " +
                                                     std::to_string(limits.deadline.count()) + " ms");
                response.body.append(piece);
                return {};
            });
        if (over_limit) {
            log::parser().info("{} / 2, get {} error {}", attempt, url, outcome.status.error().message);
            continue;
        }
        if (outcome.head) {
            response.head = std::move(*outcome.head);
            response.body_status = std::move(outcome.status);
            return response;
        }
        log::parser().info("{} / 2, get {} error {}", attempt, url, outcome.status.error().message);
    }
    return std::nullopt;
}

Result<Config> parse_yml(const net::HttpClient& client, const std::string& url, const std::string& backup_url) {
    log::parser().info("start get feed info from {}", url);
    std::optional<FeedResponse> response = get_url_response(client, url);
    if (!response && !backup_url.empty()) {
        log::parser().info("try to use {}", backup_url);
        response = get_url_response(client, backup_url);
    }
    if (!response) return fail(ErrorKind::feed, kGetYmlFailure);
    if (!response->body_status) return fail(response->body_status.error());

    std::optional<std::string_view> content_type = response->head.header("Content-Type");
    OI_TRY(config, read_config(net::decode_body(response->body, content_type)));

    Result<net::Url> base = net::parse_url(url);
    if (!base && !backup_url.empty()) {
        base = net::parse_url(backup_url);
        if (!base) return fail(base.error());
    } else if (!base) {
        base = net::parse_url(kPlaceholderBase);
    }
    OI_TRY(normalised, normalize_config(std::move(*config), *base));
    log::parser().info("parse {} finish, verison {}, component count {}", url, normalised->version,
                       normalised->componments.size());
    {
        ConfigMap& map = config_map();
        std::lock_guard lock(map.mutex);
        map.entries.insert_or_assign(url, *normalised);
    }
    return normalised;
}

std::optional<Config> get_config_from_map(const std::string& url) {
    ConfigMap& map = config_map();
    std::lock_guard lock(map.mutex);
    auto found = map.entries.find(url);
    if (found == map.entries.end()) return std::nullopt;
    return found->second;
}

Result<Component> get_alternate_component(const net::HttpClient& client, const std::string& feed_url,
                                          const std::string& role) {
    std::optional<Config> config = get_config_from_map(feed_url);
    if (!config) {
        if (!parse_yml(client, feed_url, "")) return fail(ErrorKind::feed, kGetYmlFailure);
        config = get_config_from_map(feed_url);
        if (!config) return fail(ErrorKind::feed, kNotFound);
    }
    for (const Component& component : config->componments) {
        if (component.role != role) continue;
        log::parser().info("found alternate component {}, md5 {}", role, component.md5);
        return component;
    }
    return fail(ErrorKind::feed, kNotFound);
}

}  // namespace oi::feed
