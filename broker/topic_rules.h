// The topics a device may use: patterns with %p for its product ID and %d for its device name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken::broker {

// Whether a device may use a topic under any of the patterns. A pattern's levels "+" and "#" are
// MQTT's wildcards; %p and %d stand for the product and the device as plain text, so that an
// identifier holding "+" or "#" never widens a pattern. A topic name (publish, delivery) must
// match a pattern; a subscription's filter must lie within one: its wildcards only where the
// pattern has wildcards as wide.
bool TopicAllowed(const std::vector<std::string>& patterns, std::string_view product,
                  std::string_view device, std::string_view topic, bool isFilter);

}  // namespace miraveltoken::broker
