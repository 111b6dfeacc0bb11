#include "feed/retrieval.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "core/log.h"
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

bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

std::optional<std::string> get_feed_url_from_env(const std::vector<std::string>& args, const Environment& env) {
    std::optional<std::string> result;
    if (auto value = env("FEED_URL"); value && !value->empty() && is_valid_utf8(*value)) {
        log::app().info("get feed url from env: {}", *value);
        result = std::move(value);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--feed-url") continue;
        // An empty value names no location: the environment's or the built-in one stands.
        if (i + 1 < args.size() && !args[i + 1].empty()) result = args[i + 1];
        break;
    }
    if (!result) return std::nullopt;
    if (result->ends_with('/')) *result += kFeedFileName;
    return net::encode_location(*result);
}

Result<FeedResponse> get_url_response(const net::HttpClient& client, const std::string& url, const FeedLimits& limits) {
    // A caching proxy would otherwise go on serving a feed that has been republished since.
    const net::Headers fresh = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    Error failure;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        FeedResponse response;
        const auto started = std::chrono::steady_clock::now();
        bool over_limit = false;
        net::StreamOutcome outcome = client.get_stream(
            url, fresh, [](const net::HttpHead& head) { return is_success(head.status); },
            [&](std::string_view piece) -> Status {
                // A feed is a few KB: a body that keeps coming, however slowly, is no feed. The
                // pieces are decoded, so a small compressed body cannot inflate past the bound.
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
            },
            net::HttpClient::Encoding::decode);
        if (over_limit) {
            failure = outcome.status.error();
        } else if (outcome.head && !is_success(outcome.head->status)) {
            // An error page, a proxy asking for credentials, a gateway that lost its origin: none
            // of them is the feed, and the next attempt or location may be.
            failure = Error(ErrorKind::http_status, net::status_cause(*outcome.head));
        } else if (outcome.head) {
            response.head = std::move(*outcome.head);
            response.body_status = std::move(outcome.status);
            return response;
        } else {
            failure = outcome.status.error();
        }
        log::parser().info("{} / 2, get {} error {}", attempt, url, failure.message);
    }
    return fail(std::move(failure));
}

namespace {

// A signature file is one line of 88 characters; anything much longer is not one.
constexpr FeedLimits kSignatureLimits{.max_bytes = 1024, .deadline = std::chrono::milliseconds(60'000)};

Status check_signature(const net::HttpClient& client, const std::string& url, const FeedResponse& feed,
                       const std::vector<FeedPublicKey>& keys) {
    // A body that broke off is not the document the maker signed.
    OI_TRY_STATUS(feed.body_status);
    OI_TRY(signature, get_url_response(client, signature_url(url), kSignatureLimits));
    OI_TRY_STATUS(signature->body_status);
    return verify_feed_signature(feed.body, signature->body, keys);
}

Result<Config> read_feed(const FeedResponse& response) {
    return read_config(net::decode_body(response.body, response.head.header("Content-Type")));
}

// A fetched feed, and what it says once a check had to read it, so it is read only once.
struct Fetched {
    FeedResponse response;
    std::optional<Result<Config>> read;
};

// The feed at `url`, fetched and, when `trust` has keys, accepted only when signed by one of them
// and not older than what is installed; a feed past its `expires` is refused whether signed or
// not. A location that fails a check yields no feed, like one that does not answer, so the next
// location is asked.
Result<Fetched> get_trusted_response(const net::HttpClient& client, const std::string& url, const FeedTrust& trust) {
    OI_TRY(response, get_url_response(client, url));
    Fetched fetched{std::move(*response), std::nullopt};
    const FeedResponse& feed = fetched.response;
    // A location that redirects (a "latest" folder leading to a versioned one) serves the feed
    // from the end of the chain: its signature lies beside it there, and asking there spares a
    // second chain that may lead elsewhere by now.
    const std::string& served_from = feed.head.url.empty() ? url : feed.head.url;
    if (served_from != url) log::parser().info("the feed at {} is served from {}", url, served_from);
    const bool signing = !trust.keys.empty();
    if (signing) {
        if (auto signed_by_key = check_signature(client, served_from, feed, trust.keys); !signed_by_key) {
            log::parser().error("the feed at {} is not signed by the product's key", url);
            log::parser().info("signature of {}: {}", url, signed_by_key.error().message);
            return fail(ErrorKind::feed, "the feed at " + url + " is not signed by the product's key");
        }
    }
    // A feed that does not read fails later, in parse_yml, with its own error.
    const Result<Config>& config = fetched.read.emplace(read_feed(feed));
    if (config && config->expires) {
        if (auto fresh = check_expiry(*config->expires, std::chrono::system_clock::now()); !fresh) {
            const std::string text = "the feed at " + url + " is refused: " + fresh.error().message;
            log::parser().error("{}", text);
            return fail(ErrorKind::feed, text);
        }
    }
    if (!signing) return fetched;
    if (trust.installed_version) {
        const auto order = config ? compare_versions(config->version, *trust.installed_version)
                                  : std::optional<std::strong_ordering>();
        if (order && *order < 0) {
            const std::string text = "the feed at " + url + " is version " + config->version +
                                     ", older than the installed " + *trust.installed_version +
                                     ": refused as a downgrade";
            log::parser().error("{}", text);
            return fail(ErrorKind::feed, text);
        }
    }
    log::parser().info("the feed at {} is signed by the product's key", url);
    return fetched;
}

}  // namespace

Result<Config> parse_yml(const net::HttpClient& client, const std::string& url, const std::string& backup_url,
                         std::optional<FetchFailure>* fetch_failure, const FeedTrust& trust) {
    log::parser().info("start get feed info from {}", url);
    const std::string* asked = &url;
    Result<Fetched> fetched = get_trusted_response(client, url, trust);
    if (!fetched && !backup_url.empty()) {
        log::parser().info("try to use {}", backup_url);
        asked = &backup_url;
        fetched = get_trusted_response(client, backup_url, trust);
    }
    if (!fetched) {
        if (fetch_failure != nullptr) *fetch_failure = FetchFailure{*asked, std::move(fetched.error())};
        return fail(ErrorKind::feed, kGetYmlFailure);
    }
    if (!fetched->response.body_status) return fail(fetched->response.body_status.error());

    OI_TRY(config, fetched->read ? std::move(*fetched->read) : read_feed(fetched->response));

    // Relative locations are relative to where the feed was served from, after its redirects (a
    // "latest" location that leads to a versioned folder); the cache below stays keyed by the
    // location asked for. The backup is a copy of the feed kept elsewhere: its locations stay
    // relative to the feed's own location.
    const std::string& served_from = fetched->response.head.url;
    Result<net::Url> base = asked == &url && !served_from.empty() ? net::parse_url(served_from) : net::parse_url(url);
    if (!base) base = net::parse_url(url);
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
                                          const std::string& role, const std::string& release_version,
                                          const FeedTrust& trust) {
    std::optional<Config> config = get_config_from_map(feed_url);
    if (!config) {
        if (!parse_yml(client, feed_url, "", nullptr, trust)) return fail(ErrorKind::feed, kGetYmlFailure);
        config = get_config_from_map(feed_url);
        if (!config) return fail(ErrorKind::feed, kNotFound);
    }
    // Compared as written: both feeds come from the same release folder, so its version is the
    // same text in each.
    if (config->version != release_version) {
        const std::string text = "the alternate feed at " + feed_url + " is version " + config->version +
                                 ", not the release " + release_version + " being installed: its digests are not used";
        log::parser().error("{}", text);
        return fail(ErrorKind::feed, text);
    }
    for (const Component& component : config->componments) {
        if (component.role != role) continue;
        log::parser().info("found alternate component {}, md5 {}", role, component.md5);
        return component;
    }
    return fail(ErrorKind::feed, kNotFound);
}

std::string signature_url(std::string_view feed_url) {
    const std::size_t end = std::min(feed_url.find('?'), feed_url.find('#'));
    if (end == std::string_view::npos) return std::string(feed_url) + ".sig";
    return std::string(feed_url.substr(0, end)) + ".sig" + std::string(feed_url.substr(end));
}

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal numbers of any length, compared without converting them.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

struct VersionParts {
    std::vector<std::string_view> numbers;
    std::vector<std::string_view> prerelease;
};

std::optional<VersionParts> version_parts(std::string_view text) {
    text = text.substr(0, text.find('+'));
    VersionParts parts;
    const std::size_t dash = text.find('-');
    parts.numbers = split(text.substr(0, dash), '.');
    if (!std::all_of(parts.numbers.begin(), parts.numbers.end(), all_digits)) return std::nullopt;
    if (dash != std::string_view::npos) {
        parts.prerelease = split(text.substr(dash + 1), '.');
        if (std::any_of(parts.prerelease.begin(), parts.prerelease.end(), [](auto p) { return p.empty(); }))
            return std::nullopt;
    }
    return parts;
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
    auto left = version_parts(a);
    auto right = version_parts(b);
    if (!left || !right) return std::nullopt;
    const std::size_t count = std::max(left->numbers.size(), right->numbers.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view x = i < left->numbers.size() ? left->numbers[i] : "0";
        const std::string_view y = i < right->numbers.size() ? right->numbers[i] : "0";
        if (auto order = compare_numbers(x, y); order != 0) return order;
    }
    // A pre-release comes before its release.
    if (left->prerelease.empty() != right->prerelease.empty())
        return left->prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t common = std::min(left->prerelease.size(), right->prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string_view x = left->prerelease[i], y = right->prerelease[i];
        std::strong_ordering order = std::strong_ordering::equal;
        if (all_digits(x) && all_digits(y))
            order = compare_numbers(x, y);
        else if (all_digits(x) != all_digits(y))
            order = all_digits(x) ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = x.compare(y) <=> 0;
        if (order != 0) return order;
    }
    return left->prerelease.size() <=> right->prerelease.size();
}

}  // namespace oi::feed
