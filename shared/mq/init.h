// Building a consumer of one topic: where the brokers are, whether to speak TLS to them, the
// client settings, and the options that decide where consumption starts and who commits.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"
#include "shared/mq/type.h"
#include "shared/tlscipher/tls_config.h"

namespace varnix::mq {

// The partition a consumer reads unless the setting "kafkapartitions" says otherwise.
inline constexpr int32_t kPartition = 0;
// The consumer group a consumer joins when the setting says "group".
inline constexpr std::string_view kConsumerGroup = "varnix";

// Builds a consumer of `topic`: reads the broker details, connects the client (three attempts,
// 3 seconds after each failure), creates the consumer and applies the options in order. The
// record is returned on failure too, as far as it was built; nothing in it is closed then.
[[nodiscard]] std::pair<std::shared_ptr<Consumer>, errors::Error> NewConsumer(
    std::string topic, std::vector<ConsumerOption> options = {});

// Option: only the message handler commits offsets (through CommitOffset).
[[nodiscard]] std::pair<std::shared_ptr<Consumer>, errors::Error> Manual(
    std::shared_ptr<Consumer> consumer);

// Option: keep offsets under `group` and start where the group's committed offset says.
ConsumerOption ManageOffset(std::string group);

// The broker list, whether to use TLS, and an error: the store's "kafkauri" and
// "kafkasecuremode", or the environment's KAFKA_URI and KAFKA_SECURE_MODE when the store has
// no broker list.
std::tuple<std::string, bool, errors::Error> getConfig();

// The dead-letter topic as set: the store's "deadlettertopic", or the environment's
// KAFKA_DEAD_LETTER_TOPIC when the store has no value (or cannot say); surrounding blanks are
// dropped. An empty topic means none: refused messages are only logged and counted.
struct DeadLetterSetting {
  std::string topic;
  bool fromStore = false;
  errors::Error storeErr;  // why the store had no value, when it failed to say
};
DeadLetterSetting GetDeadLetterTopic();

// The consumer's TLS client settings (certificate files and TLS profile); logs what failed.
[[nodiscard]] std::pair<tlscipher::ClientTlsSettings, errors::Error> initTLS();

using tlscipher::doesFileExists;

// The librdkafka settings of every consumer of `topic`, TLS aside.
Settings ClientSettingsFor(const std::string& topic);

// The librdkafka settings of a member of the consumer group (added to ClientSettingsFor's).
Settings GroupSettings();

// The librdkafka settings that switch TLS on with the given files.
Settings TlsSettings(const tlscipher::ClientTlsSettings& tls);

// The broker list split at every ","; entries are neither trimmed nor dropped when empty.
std::vector<std::string> SplitBrokers(const std::string& uri);

}  // namespace varnix::mq
