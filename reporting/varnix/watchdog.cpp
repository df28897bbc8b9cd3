#include "reporting/varnix/watchdog.h"

#include "microservices/common/analytics/connection.h"
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/indices.h"
#include "reporting/varnix/version.h"
#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"
#include "shared/mq/init.h"
#include "shared/mq/producer.h"
#include "shared/trace/trace.h"

namespace varnix::shell {

namespace {
logging::LogFields log;

std::shared_ptr<mq::Consumer> CurrentConsumer(data::EventHandler& handler) {
  return std::dynamic_pointer_cast<mq::Consumer>(handler.GetMQConsumer());
}

void TurnOff(data::EventHandler& handler) {
  // Whatever is still queued for its partitions is read again by the next consumer (here or
  // in another instance): it is not sent any more.
  handler.ReleaseAll();
  if (auto c = CurrentConsumer(handler)) (void)c->Close();  // its outcome is not looked at
  metrics::Consuming(false);
  log.Debugf("Turning off kafka");
}

// The end of the loop: reading stops first; what is still queued is delivered and committed
// before the consumer closes, so that a restart does not read it again.
void StopReading(data::EventHandler& handler, const WatchdogState& st) {
  if (st.consumerOff) return;
  if (auto c = CurrentConsumer(handler)) c->StopConsuming();
  handler.Drain(data::kDrainLimit);
  TurnOff(handler);
}

// A consumer whose message loop ended by itself (its partition consumer stopped) would
// otherwise count as running for as long as the store answers, and nothing would be read.
void RetireEndedConsumer(data::EventHandler& handler, WatchdogState& st) {
  if (st.consumerOff) return;
  auto c = CurrentConsumer(handler);
  if (!c || !c->LoopEnded()) return;
  log.Errorf("Kafka message loop of topic %s ended on its own, starting a new consumer", kTopic);
  handler.ReleaseAll();
  (void)c->Close();  // its outcome is not looked at: a new consumer follows
  st.consumerOff = true;
  metrics::ConsumerRestarted();
}

// The generation of every partition when no configuration store is set up: nothing can raise
// it, so offsets of a re-created topic below ones counted before are taken as counted.
constexpr uint64_t kUnconfiguredGeneration = 1;

// Tells the handler, before a partition's first message, the generation its chunk documents
// are written with. A partition that does not start at its committed position (nothing
// committed, a position the partition no longer has) may meet offsets whose versions are
// stored already, or re-read ones written under the generation it read: its generation is
// raised first. An error (logged) keeps the partition from being read.
[[nodiscard]] errors::Error ApplyPartitionGeneration(data::EventHandler& h,
                                                     const mq::PartitionStart& s,
                                                     bool groupMember) {
  if (!configstore::Configured()) {
    h.SetVersionGeneration(s.partition, kUnconfiguredGeneration);
    return nullptr;
  }
  auto [seen, err] = configstore::ReadPartitionGeneration(s.partition);
  if (err) {
    // Without the store, a partition this instance alone reads (never shared through the
    // group) goes on where it was committed with the generation read for it before.
    const auto known = h.KnownGeneration(s.partition);
    if (known && s.AtCommitted() && !groupMember) {
      log.Errorf(
          "Cannot read the chunk version generation of partition %d: %v; going on with "
          "generation %d read before",
          s.partition, err, *known);
      return nullptr;
    }
    log.Errorf(
        "Cannot read the chunk version generation of partition %d: %v; Kafka stays off until the "
        "next probe",
        s.partition, err);
    return err;
  }
  uint64_t generation = seen;
  if (!s.AtCommitted()) {
    std::tie(generation, err) = configstore::RaisePartitionGeneration(s.partition, seen);
    if (err) {
      if (s.BeyondNewest() && s.partition == 0) {
        log.Errorf(
            "Stored position %d of topic %s is beyond its newest offset %d, and the chunk version "
            "generation cannot be raised: %v; Kafka stays off until the next probe",
            s.committed, kTopic, s.newest, err);
      } else {
        log.Errorf(
            "Partition %d of topic %s starts at offset %d, not at a committed position, and its "
            "chunk version generation cannot be raised: %v; Kafka stays off until the next probe",
            s.partition, kTopic, s.start, err);
      }
      return err;
    }
    if (s.BeyondNewest() && s.partition == 0) {
      log.Errorf(
          "Stored position %d of topic %s is beyond its newest offset %d: the chunk version "
          "generation is raised to %d",
          s.committed, kTopic, s.newest, generation);
    } else if (s.BeyondNewest()) {
      log.Errorf(
          "Stored position %d of partition %d of topic %s is beyond its newest offset %d: its "
          "chunk version generation is raised to %d",
          s.committed, s.partition, kTopic, s.newest, generation);
    } else {
      log.Infof(
          "Partition %d of topic %s starts at offset %d, not at a committed position (%d): its "
          "chunk version generation is raised to %d",
          s.partition, kTopic, s.start, s.committed, generation);
    }
  }
  h.SetVersionGeneration(s.partition, generation);
  return nullptr;
}

// Starts a consumer whose messages go to the handler. `started` stays false when a partition's
// chunk version generation could not be read or raised: the consumer is closed again and the
// next tick tries anew. Any other failure is returned and ends the watchdog.
[[nodiscard]] errors::Error TurnOn(data::EventHandler& handler, bool& started) {
  started = false;
  log.Debugf("Open search is up, Turning on kafka");
  // Refused messages go to the dead-letter topic, when one is set, through a producer of the
  // consumer's brokers; set before the consumer, whose trackers hand their refusals to it.
  std::shared_ptr<data::DeadLetters> letters;
  if (const std::string topic = mq::GetDeadLetterTopic().topic; !topic.empty()) {
    auto [producer, perr] = mq::NewProducer("ZELT" + std::string(kTopic) + "DeadLetters");
    if (perr) {
      log.Errorf("ZELT-Varnix:Error while building the producer of the dead-letter topic %s: %s",
                 topic, perr);
      return perr;
    }
    letters = std::make_shared<data::DeadLetters>(handler.StoreLoop(), std::move(producer), topic,
                                                  std::string(Version()));
  }
  handler.SetDeadLetters(std::move(letters));
  auto [consumer, cerr] = mq::NewConsumer(
      std::string(kTopic), {mq::ManageOffset(std::string(kOffsetGroup)), mq::Manual});
  handler.SetMQConsumer(consumer);
  if (cerr) {
    log.Errorf("ZELT-Varnix:Error while consuming the Message Queue data: %s\nVarnix: Going down",
               cerr);
    return cerr;
  }
  data::EventHandler* h = &handler;
  auto refused = std::make_shared<errors::Error>();
  const bool groupMember = consumer->plan.mode == mq::PartitionPlan::Mode::kGroup;
  consumer->OnPartitionStart = [h, refused, groupMember](const mq::PartitionStart& s) {
    errors::Error err = ApplyPartitionGeneration(*h, s, groupMember);
    if (err) *refused = err;
    return err;
  };
  consumer->OnPartitionRevoked = [h](const std::vector<int32_t>& partitions, bool lost) {
    h->ReleasePartitions(partitions, lost);
  };
  consumer->OnPartitionAssigned = [h](int32_t partition) { h->PartitionAssigned(partition); };
  auto err = consumer->Handle([h](const mq::Message& m) { return h->HandleEvent(m); });
  if (err && *refused == err) {
    (void)consumer->Close();  // its outcome is not looked at: the next tick builds a new one
    return nullptr;
  }
  if (err) {
    log.Errorf("ZELT-Varnix:Error while consuming the Message Queue data: %s\nVarnix: Going down",
               err);
    return err;
  }
  started = true;
  return nullptr;
}
}  // namespace

WatchdogStatus WatchdogStatusBoard::Get() const {
  std::lock_guard lock(mu_);
  return status_;
}

void WatchdogStatusBoard::Set(bool consuming, std::string reason) {
  std::lock_guard lock(mu_);
  status_ = WatchdogStatus{consuming, std::move(reason)};
}

errors::Error startOrStopKafka(data::EventHandler& handler, StopSignals& stop,
                               WatchdogStatusBoard& status, analytics::OpenSearch& conn,
                               const TickObserver& afterTick) {
  status.Set(false, "starting: the search store has not been probed yet");
  if (!configstore::Configured()) {
    log.Infof(
        "The configuration store is not set up: chunk documents are written with the chunk "
        "version generation %d on every partition, which nothing raises; after the topic is "
        "re-created or truncated, chunk events at offsets below ones counted before are skipped",
        kUnconfiguredGeneration);
  }
  WatchdogState st;
  auto ticker = clk::Current().NewTicker(kProbePeriod);
  for (;;) {
    if (!ticker->Wait(stop.Token())) {
      status.Set(false, "stopping");
      StopReading(handler, st);
      log.Debugf("Exiting from kafka routine");
      return nullptr;
    }
    ++st.ticks;
    trace::Span span("watchdog tick", "watchdog");
    errors::Error err = conn.SetOSURIHost();
    if (err) {
      log.Errorf("Open search is down! : %s", err);
      status.Set(false, "search store down: " + errors::Text(err));
      if (!st.consumerOff) TurnOff(handler);
      st.consumerOff = true;
      if (afterTick) afterTick(st);
      continue;
    }
    if (!st.indicesEnsured) {
      err = CreateIndices(conn);
      if (err) {
        log.Errorf("Error while creating Open search indices %v", err);
        status.Set(false, "indices not ensured: " + errors::Text(err));
        return err;
      }
    }
    st.indicesEnsured = true;
    RetireEndedConsumer(handler, st);
    if (st.consumerOff) {
      bool started = false;
      if (auto terr = TurnOn(handler, started)) {
        status.Set(false, "consumer not started: " + errors::Text(terr));
        return terr;
      }
      if (!started) {
        status.Set(false,
                   "consumer not started: the chunk version generation could not be read or "
                   "raised in ZooKeeper");
        if (afterTick) afterTick(st);
        continue;
      }
    }
    st.consumerOff = false;
    metrics::Consuming(true);
    status.Set(true, "consuming");
    if (afterTick) afterTick(st);
  }
}

}  // namespace varnix::shell
