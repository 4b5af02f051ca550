// Checking topic patterns once, then matching a topic or a filter against them level by level.
#include "topic_patterns.h"

#include <algorithm>

namespace miraveltoken::topics {
namespace {

// Turns a text into a list of checked patterns and decides whether a topic or filter falls under
// one of them. TopicPatterns::read cuts the text at separators, has WhyUnusable judge each piece,
// and stores the list only if all pass. TopicPatterns::allows then tries the stored patterns
// through Matches, which relies on those checks. Both sides are split at slashes by LevelsOf,
// which keeps empty levels: "a//b" gives "a", "" and "b", and an empty text gives one empty level.
// Functions that return a problem use an empty string for success.
std::vector<std::string_view> LevelsOf(std::string_view text) {
    std::vector<std::string_view> levels;
    for (std::size_t start = 0;;) {
        const std::size_t slash = text.find('/', start);
        // At the last level slash is npos; the count is then huge and substr cuts it to the end of
        // the text.
        levels.push_back(text.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return levels;
        }
        start = slash + 1;
    }
}

// What keeps a pattern from being one, or an empty string.
std::string WhyUnusable(std::string_view pattern) {
    const std::vector<std::string_view> levels = LevelsOf(pattern);
    // Refuses "#", "+/#" and "+/+/#", while "+/+" passes because it fixes the number of levels.
    if (levels.back() == "#" && std::all_of(levels.begin(), levels.end(), [](std::string_view l) {
            return l == "+" || l == "#";
        })) {
        return "it opens every topic to every device (a comment after a value is read as "
               "patterns: keep comments on lines of their own)";
    }
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string_view level = levels[i];
        if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) {
            return "a wildcard + or # must stand alone in its level";
        }
        // Matches returns at the first #, so levels after it would be ignored.
        if (level == "#" && i + 1 != levels.size()) {
            return "# may only be the last level";
        }
        // Stepping by 2 skips the letter just checked. "%%p" is refused because the second % is
        // neither p nor d, so a pattern cannot hold a literal %.
        for (std::size_t at = level.find('%'); at != std::string_view::npos;
             at = level.find('%', at + 2)) {
            if (at + 1 == level.size() || (level[at + 1] != 'p' && level[at + 1] != 'd')) {
                return "% may only stand in %p (the product ID) or %d (the device name)";
            }
        }
    }
    return "";
}

bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == ',';
}

// One pass over the level, so a %d inside the product's own text is not replaced again. With
// device "01", "dev-%d" becomes "dev-01".
std::string Substituted(std::string_view level, std::string_view product, std::string_view device) {
    std::string out;
    for (std::size_t i = 0; i < level.size(); ++i) {
        if (level[i] == '%') {  // a checked pattern has only %p and %d
            out += level[++i] == 'p' ? product : device;
        } else {
            out += level[i];
        }
    }
    return out;
}

bool Matches(std::string_view pattern, std::string_view product, std::string_view device,
             std::string_view topic, bool isFilter) {
    const std::vector<std::string_view> want = LevelsOf(pattern);
    const std::vector<std::string_view> have = LevelsOf(topic);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Tested before the length of the topic, so "a/#" also matches "a", which has no second
        // level.
        if (want[i] == "#") {
            return true;  // the last level: it and every one below, and the level above it too
        }
        if (i >= have.size()) {
            return false;
        }
        // In a filter, + is covered only by + here, and # by nothing, as a # in the pattern has
        // already returned. The filter "a/#" is therefore refused under "a/+". In a plain topic
        // these characters are compared as ordinary text.
        const bool wildcard = have[i] == "+" || have[i] == "#";
        if (isFilter && wildcard) {
            if (!(want[i] == "+" && have[i] == "+")) {
                return false;  // a filter reaching wider than the pattern
            }
        } else if (want[i] != "+" && Substituted(want[i], product, device) != have[i]) {
            return false;
        }
    }
    // Refuses a topic with levels left over, such as "a/b/c" under "a/b".
    return have.size() == want.size();
}

}  // namespace

std::string TopicPatterns::read(std::string_view text) {
    std::vector<std::string> patterns;
    for (std::size_t i = 0; i < text.size();) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !IsSeparator(text[end])) {
            ++end;
        }
        const std::string_view pattern = text.substr(i, end - i);
        if (const std::string problem = WhyUnusable(pattern); !problem.empty()) {
            return "the topic pattern " + std::string(pattern) + " cannot be used: " + problem;
        }
        patterns.emplace_back(pattern);
        i = end;
    }
    // Reached with an empty text or one made only of separators.
    if (patterns.empty()) {
        return "no topic pattern is given";
    }
    // Assigned only after the whole text has passed, so a failed read leaves the earlier patterns
    // in force.
    patterns_ = std::move(patterns);
    return "";
}

// One matching pattern is enough, and their order does not matter. With no patterns stored,
// everything is refused.
bool TopicPatterns::allows(std::string_view product, std::string_view device,
                           std::string_view topic, bool isFilter) const {
    for (const std::string& pattern : patterns_) {
        if (Matches(pattern, product, device, topic, isFilter)) {
            return true;
        }
    }
    return false;
}

// Patterns contain no separators, so read turns this text back into the same list.
std::string TopicPatterns::text() const {
    std::string joined;
    for (const std::string& pattern : patterns_) {
        joined += (joined.empty() ? "" : " ") + pattern;
    }
    return joined;
}

}  // namespace miraveltoken::topics
