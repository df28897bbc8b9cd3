#include "reporting/varnix/watchdog.h"

#include <mutex>

#include "microservices/common/analytics/connection.h"
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/indices.h"
#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"
#include "shared/mq/init.h"
#include "shared/trace/trace.h"

namespace varnix::shell {

namespace {
logging::LogFields log;

std::mutex g_statusMu;
WatchdogStatus g_status{false, "starting: the search store has not been probed yet"};

void SetStatus(bool consuming, std::string reason) {
  std::lock_guard lock(g_statusMu);
  g_status = WatchdogStatus{consuming, std::move(reason)};
}

std::shared_ptr<mq::Consumer> CurrentConsumer(data::EventHandler& handler) {
  return std::dynamic_pointer_cast<mq::Consumer>(handler.GetMQConsumer());
}

void TurnOff(data::EventHandler& handler) {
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
  (void)c->Close();  // its outcome is not looked at: a new consumer follows
  st.consumerOff = true;
  metrics::ConsumerRestarted();
}

// Tells the handler the generation its chunk documents are written with; false (logged) when
// the store cannot say, and then nothing may be consumed.
bool ApplyVersionGeneration(data::EventHandler& handler) {
  auto [generation, err] = configstore::ReadVersionGeneration();
  if (err) {
    log.Errorf("Cannot read the chunk version generation: %v; Kafka stays off until the next probe",
               err);
    return false;
  }
  handler.SetVersionGeneration(generation);
  return true;
}

// The consumer's hook for a stored position beyond the newest offset: the offsets about to be
// consumed restart below ones whose versions are already stored, so the generation is raised
// first. Its error (logged) keeps the consumer from starting; `refused` remembers it.
std::function<errors::Error(int64_t, int64_t)> RaiseGenerationHook(
    data::EventHandler& handler, std::shared_ptr<errors::Error> refused) {
  return [h = &handler, refused](int64_t stored, int64_t newest) -> errors::Error {
    auto [generation, err] = configstore::RaiseVersionGeneration();
    if (err) {
      log.Errorf(
          "Stored position %d of topic %s is beyond its newest offset %d, and the chunk version "
          "generation cannot be raised: %v; Kafka stays off until the next probe",
          stored, kTopic, newest, err);
      *refused = err;
      return err;
    }
    log.Errorf(
        "Stored position %d of topic %s is beyond its newest offset %d: the chunk version "
        "generation is raised to %d",
        stored, kTopic, newest, generation);
    h->SetVersionGeneration(generation);
    return nullptr;
  };
}

// Starts a consumer whose messages go to the handler. `started` stays false when the chunk
// version generation could not be read or raised: the consumer is closed again and the next
// tick tries anew. Any other failure is returned and ends the watchdog.
[[nodiscard]] errors::Error TurnOn(data::EventHandler& handler, bool& started) {
  started = false;
  log.Debugf("Open search is up, Turning on kafka");
  auto [consumer, cerr] = mq::NewConsumer(
      std::string(kTopic), {mq::ManageOffset(std::string(kOffsetGroup)), mq::Manual});
  handler.SetMQConsumer(consumer);
  if (cerr) {
    log.Errorf("ZELT-Varnix:Error while consuming the Message Queue data: %s\nVarnix: Going down",
               cerr);
    return cerr;
  }
  if (!ApplyVersionGeneration(handler)) {
    (void)consumer->Close();  // its outcome is not looked at: the next tick builds a new one
    return nullptr;
  }
  auto refused = std::make_shared<errors::Error>();
  consumer->OnPositionBeyondNewest = RaiseGenerationHook(handler, refused);
  data::EventHandler* h = &handler;
  consumer->OnPartitionRevoked = [h](const std::vector<int32_t>& partitions, bool lost) {
    h->ReleasePartitions(partitions, lost);
  };
  consumer->OnPartitionAssigned = [h](int32_t partition) { h->PartitionAssigned(partition); };
  auto err = consumer->Handle(
      [h](const mq::Message& m) { return h->HandleEvent(m.Value, m.Offset, m.Partition); });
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

WatchdogStatus CurrentWatchdogStatus() {
  std::lock_guard lock(g_statusMu);
  return g_status;
}

errors::Error startOrStopKafka(data::EventHandler& handler, StopSignals& stop,
                               const TickObserver& afterTick) {
  SetStatus(false, "starting: the search store has not been probed yet");
  WatchdogState st;
  auto ticker = clk::Current().NewTicker(kProbePeriod);
  for (;;) {
    if (!ticker->Wait(stop.Token())) {
      SetStatus(false, "stopping");
      StopReading(handler, st);
      log.Debugf("Exiting from kafka routine");
      return nullptr;
    }
    ++st.ticks;
    trace::Span span("watchdog tick", "watchdog");
    errors::Error err = analytics::OSConn.SetOSURIHost();
    if (err) {
      log.Errorf("Open search is down! : %s", err);
      SetStatus(false, "search store down: " + errors::Text(err));
      if (!st.consumerOff) TurnOff(handler);
      st.consumerOff = true;
      if (afterTick) afterTick(st);
      continue;
    }
    if (!st.indicesEnsured) {
      err = CreateIndices(analytics::OSConn);
      if (err) {
        log.Errorf("Error while creating Open search indices %v", err);
        SetStatus(false, "indices not ensured: " + errors::Text(err));
        return err;
      }
    }
    st.indicesEnsured = true;
    RetireEndedConsumer(handler, st);
    if (st.consumerOff) {
      bool started = false;
      if (auto terr = TurnOn(handler, started)) {
        SetStatus(false, "consumer not started: " + errors::Text(terr));
        return terr;
      }
      if (!started) {
        SetStatus(false,
                  "consumer not started: the chunk version generation could not be read or "
                  "raised in ZooKeeper");
        if (afterTick) afterTick(st);
        continue;
      }
    }
    st.consumerOff = false;
    metrics::Consuming(true);
    SetStatus(true, "consuming");
    if (afterTick) afterTick(st);
  }
}

}  // namespace varnix::shell
