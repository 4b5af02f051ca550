// The topics a device may use: patterns with %p for its product ID and %d for its device name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken::topics {

// Each device's own topics, and nothing else: what the plugin checks when told no patterns.
inline constexpr std::string_view kDefaultTopicPatterns = "devices/%p/%d/#";
// The word an operator gives in place of patterns to leave topics to the broker's own access
// control.
inline constexpr std::string_view kTopicsUnchecked = "unchecked";

// Checked topic patterns. Each is an MQTT topic filter ("+" and "#" alone in their level, "#"
// only as the last one) in which %p stands for the product ID and %d for the device name as
// plain text, so that an identifier holding "+" or "#" never widens a pattern.
class TopicPatterns {
  public:
    // Reads patterns separated by spaces, tabs or commas. Returns an empty string, or what is
    // wrong with the first pattern that cannot be one (naming it), or that there is none; the
    // patterns are then left as they were.
    std::string read(std::string_view text);

    // Whether a device may use a topic. A topic name (publish, delivery) must match a pattern;
    // a subscription's filter must lie within one: its wildcards only where the pattern has
    // wildcards as wide.
    bool allows(std::string_view product, std::string_view device, std::string_view topic,
                bool isFilter) const;

    // The patterns as read, separated by spaces, for the log.
    std::string text() const;

  private:
    std::vector<std::string> patterns_;
};

}  // namespace miraveltoken::topics
