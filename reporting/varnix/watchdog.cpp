#include "reporting/varnix/watchdog.h"

#include "microservices/common/analytics/connection.h"
#include "reporting/varnix/indices.h"
#include "shared/logging/logging.h"
#include "shared/metrics/metrics.h"
#include "shared/mq/init.h"
#include "shared/trace/trace.h"

namespace varnix::shell {

namespace {
logging::LogFields log;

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

// Starts a consumer whose messages go to the handler.
[[nodiscard]] errors::Error TurnOn(data::EventHandler& handler) {
  log.Debugf("Open search is up, Turning on kafka");
  auto [consumer, cerr] = mq::NewConsumer(
      std::string(kTopic), {mq::ManageOffset(std::string(kOffsetGroup)), mq::Manual});
  handler.SetMQConsumer(consumer);
  if (cerr) {
    log.Errorf("ZELT-Varnix:Error while consuming the Message Queue data: %s\nVarnix: Going down",
               cerr);
    return cerr;
  }
  data::EventHandler* h = &handler;
  auto err =
      consumer->Handle([h](const mq::Message& m) { return h->HandleEvent(m.Value, m.Offset); });
  if (err) {
    log.Errorf("ZELT-Varnix:Error while consuming the Message Queue data: %s\nVarnix: Going down",
               err);
  }
  return err;
}
}  // namespace

errors::Error startOrStopKafka(data::EventHandler& handler, StopSignals& stop,
                               const TickObserver& afterTick) {
  WatchdogState st;
  auto ticker = clk::Current().NewTicker(kProbePeriod);
  for (;;) {
    if (!ticker->Wait(stop.Token())) {
      StopReading(handler, st);
      log.Debugf("Exiting from kafka routine");
      return nullptr;
    }
    ++st.ticks;
    trace::Span span("watchdog tick", "watchdog");
    errors::Error err = analytics::OSConn.SetOSURIHost();
    if (err) {
      log.Errorf("Open search is down! : %s", err);
      if (!st.consumerOff) TurnOff(handler);
      st.consumerOff = true;
      if (afterTick) afterTick(st);
      continue;
    }
    if (!st.indicesEnsured) {
      err = CreateIndices(analytics::OSConn);
      if (err) {
        log.Errorf("Error while creating Open search indices %v", err);
        return err;
      }
    }
    RetireEndedConsumer(handler, st);
    if (st.consumerOff) {
      if (auto terr = TurnOn(handler)) return terr;
    }
    st.indicesEnsured = true;
    st.consumerOff = false;
    metrics::Consuming(true);
    if (afterTick) afterTick(st);
  }
}

}  // namespace varnix::shell
