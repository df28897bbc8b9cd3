/*
 * Turns librdkafka's C handles into a consumer that reads chosen offset ranges and a producer that
 * accounts for what it queued. Both Open methods go the same way: create the ClientState, build a
 * configuration on BaseConf, add their own settings, then give the configuration to NewHandle. The
 * callbacks write broker errors and delivery results into the ClientState, and the methods read it
 * back for error texts and totals. On the producing side, Send may be called many times and Finish
 * must follow, since failed deliveries become known there and not in Send.
 */
#include "tools/deadletters/kafka_io.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "shared/clock/clock.h"
#include "shared/mq/init.h"
#include "shared/tlscipher/tls_config.h"

namespace varnix::deadletters {

// Defined here while the header merely declares it, so the destructors of Reader and Producer have
// to be defaulted in this file, where the type is complete. librdkafka keeps a raw pointer to this
// object, so it must live at least as long as the handle. The mutex guards the three fields below
// it.
struct ClientState {
  std::mutex mu;
  std::string lastError;
  std::vector<std::pair<size_t, std::string>> failed;
  size_t reported = 0;  // delivery reports received

  // Gives an empty string when no broker error was seen, so callers can append the result without
  // a check. It takes the mutex itself and must not be called with the mutex held.
  std::string Suffix() {
    std::lock_guard lock(mu);
    return lastError.empty() ? std::string() : " (last broker error: " + lastError + ")";
  }
};

namespace {

constexpr int kRequestTimeoutMs = 10000;
// A read that gets neither a record nor a position change for this long gives up.
constexpr auto kReadStall = std::chrono::seconds(30);
// How long one poll waits for a record before the read looks at the positions.
constexpr int kPollMs = 200;
// Every record is reported delivered or failed within this time.
constexpr int kMessageTimeoutMs = 60000;

// Keeps the latest reason and overwrites the one before; an error here does not end a running
// call, it just explains a later failure.
void OnError(rd_kafka_t*, int, const char* reason, void* opaque) {
  auto* state = static_cast<ClientState*>(opaque);
  std::lock_guard lock(state->mu);
  state->lastError = reason;
}

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* state = static_cast<ClientState*>(opaque);
  std::lock_guard lock(state->mu);
  // Counted for delivered and failed records alike, because Finish compares this number with the
  // number queued to learn whether reports are outstanding.
  ++state->reported;
  if (m->err) {
    // The message's private pointer is no address: it carries the tag that Send stored there, and
    // is cast back to the number.
    state->failed.emplace_back(reinterpret_cast<uintptr_t>(m->_private), rd_kafka_err2str(m->err));
  }
}

// An error when the file cannot be opened for reading (its content is not looked at here).
errors::Error Readable(const std::string& what, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return errors::New("cannot read the " + what + " " + path + ": " + std::strerror(errno));
  }
  std::fclose(f);
  return nullptr;
}

// The client settings both handles share: brokers, a client id, TLS as the service speaks it
// (the same files, verification of the brokers' certificates and host names, the profile's
// curves), callbacks reporting to `state`, and librdkafka's own log lines off.
std::pair<rd_kafka_conf_t*, errors::Error> BaseConf(const Connection& c, ClientState* state,
                                                    const std::string& clientId) {
  // Applied in this order further down, with the TLS settings appended at the end. On success the
  // caller owns the returned configuration; on failure it is already destroyed and the pointer is
  // null.
  mq::Settings settings = {
      {"bootstrap.servers", c.brokers},
      {"client.id", clientId},
      {"api.version.request", "true"},
      {"broker.version.fallback", "2.1.0"},
      {"socket.connection.setup.timeout.ms", "30000"},
  };
  if (c.tls) {
    tlscipher::ClientTlsSettings tls;
    // A file given on the command line wins over the looked-up one, separately for each of the
    // three, so a custom CA can be combined with the service's own certificate and key.
    tls.caFile = c.caFile.empty() ? tlscipher::LookupCertFile(tlscipher::kCAFile) : c.caFile;
    tls.certFile =
        c.certFile.empty() ? tlscipher::LookupCertFile(tlscipher::kCertFile) : c.certFile;
    tls.keyFile = c.keyFile.empty() ? tlscipher::LookupCertFile(tlscipher::kKeyFile) : c.keyFile;
    // Opening the files beforehand gives an error that names the path and the system's reason,
    // before any client is configured.
    if (auto err = Readable("CA bundle", tls.caFile)) return {nullptr, err};
    if (auto err = Readable("certificate", tls.certFile)) return {nullptr, err};
    if (auto err = Readable("key", tls.keyFile)) return {nullptr, err};
    tls.profile = tlscipher::ReadTlsProfile("server");
    for (auto& kv : mq::TlsSettings(tls)) settings.push_back(std::move(kv));
  }
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return {nullptr, errors::New(std::string("Kafka setting ") + k + ": " + errstr)};
    }
  }
  rd_kafka_conf_set_log_cb(conf, nullptr);
  rd_kafka_conf_set_error_cb(conf, OnError);
  // This pointer reaches OnError and OnDelivery as their opaque argument, which is why both cast
  // it to ClientState.
  rd_kafka_conf_set_opaque(conf, state);
  return {conf, nullptr};
}

// Takes over the configuration in both outcomes: rd_kafka_new owns it on success but leaves it to
// the caller on failure, hence the destroy below. Callers must not touch or free it afterwards.
std::pair<HandlePtr, errors::Error> NewHandle(rd_kafka_type_t type, rd_kafka_conf_t* conf) {
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return {nullptr, errors::New(std::string("cannot make the Kafka client: ") + errstr)};
  }
  return {HandlePtr(rk), nullptr};
}

struct ListFree {
  void operator()(rd_kafka_topic_partition_list_t* l) const {
    rd_kafka_topic_partition_list_destroy(l);
  }
};
using ListPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, ListFree>;

// Transport troubles librdkafka retries by itself; the read's stall limit decides about them.
bool Passing(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR__TRANSPORT || err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN ||
         err == RD_KAFKA_RESP_ERR__TIMED_OUT || err == RD_KAFKA_RESP_ERR__PARTITION_EOF;
}

// Copies everything out, because the message's memory belongs to librdkafka and goes away when
// Read destroys the message. A null key or value stays unset and an empty one becomes an empty
// string, a difference that Send keeps when it produces the record.
Record CopyRecord(const rd_kafka_message_t* m) {
  Record r;
  r.partition = m->partition;
  r.offset = m->offset;
  rd_kafka_timestamp_type_t type;
  r.timestampMs = rd_kafka_message_timestamp(m, &type);
  if (m->key != nullptr) r.key.emplace(static_cast<const char*>(m->key), m->key_len);
  if (m->payload != nullptr) r.value.emplace(static_cast<const char*>(m->payload), m->len);
  rd_kafka_headers_t* hdrs = nullptr;
  // A message without headers gives an error code here, which simply leaves the list empty. The
  // loop stops at the first index past the last header; repeated names are kept, in their order.
  if (rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    const char* name = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    for (size_t i = 0;
         rd_kafka_header_get_all(hdrs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
         ++i) {
      Header h{name, std::nullopt};
      if (value != nullptr) h.value.emplace(static_cast<const char*>(value), size);
      r.headers.push_back(std::move(h));
    }
  }
  return r;
}

}  // namespace

// Destroying a producer does not wait for queued records, so Finish has to run first if their
// outcome matters.
void HandleFree::operator()(rd_kafka_t* rk) const {
  rd_kafka_destroy(rk);
}

// ---- Reader ----

Reader::~Reader() = default;

// The state is created before the configuration because BaseConf stores its address. It sits on
// the heap, so that address stays valid when the Reader is moved out to the caller through its
// pointer.
std::pair<std::unique_ptr<Reader>, errors::Error> Reader::Open(const Connection& connection,
                                                               const std::string& group) {
  std::unique_ptr<Reader> r(new Reader());
  r->state_ = std::make_unique<ClientState>();
  auto [conf, err] = BaseConf(connection, r->state_.get(), "varnix-deadletters");
  if (err) return {nullptr, err};
  // The group keeps positions only: partitions are assigned by the tool, never by the group's
  // coordinator, and nothing is committed unless asked.
  char errstr[512];
  // With the reset set to earliest, a start offset that retention has already removed makes the
  // read go on from the oldest record left; Read accepts such a jump forward.
  const std::pair<const char*, std::string> consumer[] = {
      {"group.id", group},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"enable.partition.eof", "false"},
      {"auto.offset.reset", "earliest"},
      {"allow.auto.create.topics", "false"},
  };
  for (const auto& [k, v] : consumer) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return {nullptr, errors::New(std::string("Kafka setting ") + k + ": " + errstr)};
    }
  }
  auto [rk, newErr] = NewHandle(RD_KAFKA_CONSUMER, conf);
  if (newErr) return {nullptr, newErr};
  r->rk_ = std::move(rk);
  return {std::move(r), nullptr};
}

std::pair<int32_t, errors::Error> Reader::Partitions(const std::string& topic) {
  // The metadata of every topic: a request naming the topic could make a broker that creates
  // topics on demand create it.
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk_.get(), 1, nullptr, &md, kRequestTimeoutMs);
  bool found = false;
  int32_t count = 0;
  if (!err) {
    for (int i = 0; i < md->topic_cnt && !found; ++i) {
      if (topic != md->topics[i].topic) continue;
      found = true;
      // The topic's own error replaces the request's success, so both kinds pass through the
      // checks below. It is copied out here because the metadata is freed before those checks.
      err = md->topics[i].err;
      count = md->topics[i].partition_cnt;
    }
  }
  if (md != nullptr) rd_kafka_metadata_destroy(md);
  // Absence shows in three ways: the broker says so, the topic is not in the list, or it has no
  // partitions. A failed request is kept apart, so that an unreachable broker is not taken for a
  // missing topic.
  if (err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART || (!err && (!found || count == 0))) {
    return {0, errors::New("the topic " + topic + " does not exist")};
  }
  if (err) {
    return {0, errors::New("cannot read the metadata of the topic " + topic + ": " +
                           rd_kafka_err2str(err) + state_->Suffix())};
  }
  return {count, nullptr};
}

errors::Error Reader::Watermarks(const std::string& topic, int32_t partition, int64_t& low,
                                 int64_t& high) {
  // Asks the broker instead of using cached values. Equal low and high mean that the partition
  // holds nothing to read.
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(rk_.get(), topic.c_str(), partition,
                                                             &low, &high, kRequestTimeoutMs);
  if (err) {
    return errors::New("cannot read the offsets of partition " + std::to_string(partition) +
                       " of " + topic + ": " + rd_kafka_err2str(err) + state_->Suffix());
  }
  return nullptr;
}

// Assigns the ranges directly and polls until each partition's entry in reached gets to its end. A
// partition may appear in at most one range, as reached and end keep a single entry per partition.
errors::Error Reader::Read(const std::string& topic, const std::vector<Range>& ranges,
                           const std::function<errors::Error(const Record&)>& onRecord,
                           std::map<int32_t, int64_t>& reached) {
  std::map<int32_t, int64_t> end;
  ListPtr assignment(rd_kafka_topic_partition_list_new(static_cast<int>(ranges.size())));
  for (const Range& r : ranges) {
    reached[r.partition] = r.start;
    // An empty range still has its entry in reached, set just above, but is not assigned; waiting
    // for a record there could only run into the stall limit.
    if (r.start >= r.end) continue;
    end[r.partition] = r.end;
    rd_kafka_topic_partition_list_add(assignment.get(), topic.c_str(), r.partition)->offset =
        r.start;
  }
  if (end.empty()) return nullptr;
  if (rd_kafka_resp_err_t err = rd_kafka_assign(rk_.get(), assignment.get())) {
    return errors::New("cannot read " + topic + ": " + rd_kafka_err2str(err));
  }
  auto done = [&] {
    for (const auto& [p, e] : end) {
      if (reached[p] < e) return false;
    }
    return true;
  };
  clk::Clock& clock = clk::Current();
  // Uses the monotonic clock, so a change of the system time neither shortens nor stretches the
  // limit.
  auto deadline = clock.MonoNow() + kReadStall;
  std::string lastPassing;
  errors::Error result;
  while (!result && !done()) {
    bool progress = false;
    if (rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_.get(), kPollMs)) {
      if (m->err && !Passing(m->err)) {
        result = errors::New("cannot read " + topic + ": " + rd_kafka_message_errstr(m));
      } else if (m->err) {
        lastPassing = rd_kafka_message_errstr(m);
      } else if (auto it = end.find(m->partition); it != end.end()) {
        int64_t& at = reached[m->partition];
        // Skips offsets already passed and whatever a finished partition still delivers while
        // others are being read.
        if (m->offset >= at && at < it->second) {
          // A record at or past the end is not handed over but proves that the range holds nothing
          // more. For the range [5, 8) with 5 reached, a record at 9 after a gap moves the
          // position to min(10, 8) = 8, which completes the partition.
          if (m->offset < it->second) result = onRecord(CopyRecord(m));
          // Moves on only after onRecord succeeded, so after a failure reached still points at the
          // record that was not handled and a later read can start there.
          if (!result) at = std::min(m->offset + 1, it->second);
          progress = true;
        }
      }
      rd_kafka_message_destroy(m);
    } else {
      // Offsets without a record (transaction markers, compacted records) move the position
      // without a message.
      ListPtr positions(rd_kafka_topic_partition_list_copy(assignment.get()));
      if (rd_kafka_position(rk_.get(), positions.get()) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        for (int i = 0; i < positions->cnt; ++i) {
          const auto& el = positions->elems[i];
          int64_t& at = reached[el.partition];
          const int64_t e = end[el.partition];
          // A partition without a position yet reports a negative offset, which is ignored. With 6
          // reached, an end of 8 and a position of 10, the result is capped at 8, so reached does
          // not go beyond the range.
          if (el.offset >= 0 && el.offset > at && at < e) {
            at = std::min(el.offset, e);
            progress = true;
          }
        }
      }
    }
    if (progress) {
      // The limit applies to the time between two steps forward and not to the whole read, which
      // may take as long as it needs.
      deadline = clock.MonoNow() + kReadStall;
    } else if (!result && clock.MonoNow() >= deadline) {
      std::string why = lastPassing.empty() ? state_->Suffix() : " (" + lastPassing + ")";
      result = errors::New("reading " + topic + " made no progress for " +
                           clk::DurationString(kReadStall) + why);
    }
  }
  // Releasing the assignment fails only on a closed handle; the read's outcome stands either way.
  rd_kafka_assign(rk_.get(), nullptr);
  return result;
}

// The keys of positions choose the partitions and the values are overwritten. On an error the map
// is left as it was.
errors::Error Reader::Committed(const std::string& topic, std::map<int32_t, int64_t>& positions) {
  ListPtr list(rd_kafka_topic_partition_list_new(static_cast<int>(positions.size())));
  for (const auto& [p, _] : positions) {
    rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), p);
  }
  rd_kafka_resp_err_t err = rd_kafka_committed(rk_.get(), list.get(), kRequestTimeoutMs);
  // The request can succeed while a single partition fails, so the first partition error counts as
  // a failure of the whole call.
  for (int i = 0; !err && i < list->cnt; ++i) err = list->elems[i].err;
  if (err) {
    return errors::New("cannot read the group's committed positions on " + topic + ": " +
                       rd_kafka_err2str(err) + state_->Suffix());
  }
  for (int i = 0; i < list->cnt; ++i) {
    positions[list->elems[i].partition] = list->elems[i].offset < 0 ? -1 : list->elems[i].offset;
  }
  return nullptr;
}

// Stores the offsets exactly as given. By Kafka's convention a committed position is the next
// offset to read, which is what Read leaves in reached, so nothing is added here.
errors::Error Reader::Commit(const std::string& topic,
                             const std::map<int32_t, int64_t>& positions) {
  if (positions.empty()) return nullptr;
  ListPtr list(rd_kafka_topic_partition_list_new(static_cast<int>(positions.size())));
  for (const auto& [p, offset] : positions) {
    rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), p)->offset = offset;
  }
  // The last argument 0 makes the call wait for the broker's answer; without that the partition
  // errors checked below would not be filled in yet.
  rd_kafka_resp_err_t err = rd_kafka_commit(rk_.get(), list.get(), 0);
  for (int i = 0; !err && i < list->cnt; ++i) err = list->elems[i].err;
  if (err) {
    return errors::New("cannot commit the group's positions on " + topic + ": " +
                       rd_kafka_err2str(err) + state_->Suffix());
  }
  return nullptr;
}

// ---- Producer ----

Producer::~Producer() = default;

std::pair<std::unique_ptr<Producer>, errors::Error> Producer::Open(const Connection& connection) {
  std::unique_ptr<Producer> p(new Producer());
  p->state_ = std::make_unique<ClientState>();
  auto [conf, err] = BaseConf(connection, p->state_.get(), "varnix-deadletters");
  if (err) return {nullptr, err};
  char errstr[512];
  // Idempotence keeps librdkafka's own retries from writing a record twice. The time-out bounds
  // how long a record can stay without a report, and Finish builds its waiting time on it.
  const std::pair<const char*, std::string> producer[] = {
      {"enable.idempotence", "true"},
      {"acks", "all"},
      {"message.timeout.ms", std::to_string(kMessageTimeoutMs)},
  };
  for (const auto& [k, v] : producer) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return {nullptr, errors::New(std::string("Kafka setting ") + k + ": " + errstr)};
    }
  }
  // Has to happen before NewHandle, which gives the configuration away.
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  auto [rk, newErr] = NewHandle(RD_KAFKA_PRODUCER, conf);
  if (newErr) return {nullptr, newErr};
  p->rk_ = std::move(rk);
  return {std::move(p), nullptr};
}

errors::Error Producer::Send(const std::string& topic, int32_t partition, const Record& r,
                             size_t tag) {
  // Absent stays absent: a null key or value is not an empty one.
  const char* key = r.key ? r.key->data() : nullptr;
  const size_t keyLen = r.key ? r.key->size() : 0;
  // The cast only satisfies the C interface; the copy flag below makes librdkafka take its own
  // copy, so the record may be freed as soon as Send returns.
  char* value = r.value ? const_cast<char*>(r.value->data()) : nullptr;
  const size_t valueLen = r.value ? r.value->size() : 0;
  void* opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(tag));
  for (;;) {
    rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
        RD_KAFKA_V_KEY(key, keyLen), RD_KAFKA_V_VALUE(value, valueLen),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Counts accepted records only. A record refused here gets no delivery report, and counting
      // it would make Finish find one missing.
      ++queued_;
      return nullptr;
    }
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      return errors::New("cannot send to " + topic + ": " + rd_kafka_err2str(err));
    }
    // The queue is full: wait for deliveries to make room (the count of reports served is not
    // needed; the reports themselves land in the client state).
    rd_kafka_poll(rk_.get(), 100);
  }
}

// A null error means that every queued record was reported, not that all were delivered, so the
// caller has to look at failed as well. The list is filled in before the check and is therefore
// valid on an error too.
errors::Error Producer::Finish(std::vector<std::pair<size_t, std::string>>& failed) {
  // Every record queued gets its report within the message time-out; the margin covers the
  // last reports' way back.
  rd_kafka_resp_err_t err = rd_kafka_flush(rk_.get(), kMessageTimeoutMs + 10000);
  // Locked after the flush and not before: the flush runs OnDelivery, which takes the same mutex,
  // and would block forever.
  std::lock_guard lock(state_->mu);
  failed = state_->failed;
  // With 5 records queued and 3 reported, the message says that 2 are still waiting.
  if (err || state_->reported < queued_) {
    return errors::New("not every record was reported delivered: " +
                       std::to_string(queued_ - state_->reported) + " still waiting");
  }
  return nullptr;
}

}  // namespace varnix::deadletters
