// Fake TCG2 and confidential-computing measurement protocols (see
// fake_devices.h).
#include <string.h>

#include "tests/fakefw/fake_devices.h"

namespace {

// The install functions at the end fill a fake's protocol table with the functions here, add the
// fake to a registry for its type and publish the table under the protocol's GUID. A call then
// arrives with only the protocol pointer, which owner() turns back into the fake; the fake's
// settings decide the answer and its vectors record what was asked. Each service opens with
// fake_call_begin and returns through fake_call_end, so a test can inject a failure by call name.
template <typename T>
std::vector<T*>& registry() {
  static std::vector<T*> items;
  return items;
}

// Compares the address of each fake's embedded protocol member, so that member need not come first
// in T. The search runs from the newest entry back, and an address that was not installed gives
// null, which the callers answer with EFI_INVALID_PARAMETER.
template <typename T, typename P>
T* owner(P* self) {
  std::vector<T*>& items = registry<T>();
  for (size_t i = items.size(); i-- > 0;) {
    if (&items[i]->protocol == self) return items[i];
  }
  return nullptr;
}

// The event's first four bytes are taken as its size, and that size covers the size field itself:
// a value of 30 stores 30 bytes, the field included. The copy stops at 4096 bytes, so a wild size
// cannot make it run on. A null event leaves the stored bytes empty.
FakeMeasurement record_measurement(uint64_t flags, uint64_t data, uint64_t length, const void* event) {
  FakeMeasurement m{flags, data, length, {}};
  if (event) {
    const uint8_t* bytes = static_cast<const uint8_t*>(event);
    uint32_t size;
    // Copied rather than read through a uint32_t pointer because the event may sit at any address.
    memcpy(&size, bytes, 4);
    if (size > 4096) size = 4096;
    m.event.assign(bytes, bytes + size);
  }
  return m;
}

// The outputs are written only on success, so a log set to fail leaves the caller's variables as
// they were. The pointers must be checked before the call.
EfiStatus answer_log(const FakeEventLog& log, EfiPhysicalAddress* location, EfiPhysicalAddress* last,
                     EfiBoolean* truncated) {
  if (log.status != EFI_SUCCESS) return log.status;
  *location = log.location;
  *last = log.last_entry;
  *truncated = log.truncated;
  return EFI_SUCCESS;
}

EfiStatus tcg2_get_capability(EfiTcg2Protocol*, void*) {
  EfiStatus injected;
  int call = fake_call_begin("GetCapability", FAKE_BOOT_SERVICE, &injected);
  return fake_call_end(call, injected != EFI_SUCCESS ? injected : EFI_UNSUPPORTED);
}

EfiStatus tcg2_get_event_log(EfiTcg2Protocol* self, uint32_t format, EfiPhysicalAddress* location,
                             EfiPhysicalAddress* last, EfiBoolean* truncated) {
  EfiStatus injected;
  int call = fake_call_begin("GetEventLog", FAKE_BOOT_SERVICE, &injected);
  FakeTcg2* tcg2 = owner<FakeTcg2>(self);
  // Recorded before the injected status is looked at, so a test sees the format even of a call
  // that was made to fail.
  if (tcg2) tcg2->formats_asked.push_back(format);
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  if (!tcg2 || !location || !last || !truncated) return fake_call_end(call, EFI_INVALID_PARAMETER);
  // Each format has its own log with its own status, so a test can let one fail and the other
  // answer.
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) return fake_call_end(call, answer_log(tcg2->log_tcg2, location, last, truncated));
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
    return fake_call_end(call, answer_log(tcg2->log_tcg12, location, last, truncated));
  return fake_call_end(call, EFI_INVALID_PARAMETER);
}

EfiStatus tcg2_hash_log_extend_event(EfiTcg2Protocol* self, uint64_t flags, EfiPhysicalAddress data,
                                     uint64_t length, void* event) {
  EfiStatus injected;
  int call = fake_call_begin("HashLogExtendEvent", FAKE_BOOT_SERVICE, &injected);
  // An injected failure leaves no measurement behind, unlike the event log call, which still
  // records the format.
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  FakeTcg2* tcg2 = owner<FakeTcg2>(self);
  if (!tcg2 || !event) return fake_call_end(call, EFI_INVALID_PARAMETER);
  tcg2->measurements.push_back(record_measurement(flags, data, length, event));
  // The measurement is already stored here, so it is kept even when hash_status is an error.
  return fake_call_end(call, tcg2->hash_status);
}

// Common body of the services that have no working fake: the call is recorded under the given name
// and fails with the injected status, or else with EFI_UNSUPPORTED.
EfiStatus tcg2_unsupported(const char* name) {
  EfiStatus injected;
  int call = fake_call_begin(name, FAKE_BOOT_SERVICE, &injected);
  return fake_call_end(call, injected != EFI_SUCCESS ? injected : EFI_UNSUPPORTED);
}
EfiStatus tcg2_submit(EfiTcg2Protocol*, uint32_t, uint8_t*, uint32_t, uint8_t*) {
  return tcg2_unsupported("SubmitCommand");
}
EfiStatus tcg2_get_banks(EfiTcg2Protocol*, uint32_t*) { return tcg2_unsupported("GetActivePcrBanks"); }
EfiStatus tcg2_set_banks(EfiTcg2Protocol*, uint32_t) { return tcg2_unsupported("SetActivePcrBanks"); }
EfiStatus tcg2_get_result(EfiTcg2Protocol*, uint32_t*, uint32_t*) {
  return tcg2_unsupported("GetResultOfSetActivePcrBanks");
}

// Shares its call name with the TCG2 service, so a count or an injected failure by name does not
// tell the two protocols apart.
EfiStatus cc_get_capability(EfiCcMeasurementProtocol*, void*) { return tcg2_unsupported("GetCapability"); }

EfiStatus cc_get_event_log(EfiCcMeasurementProtocol* self, uint32_t format, EfiPhysicalAddress* location,
                           EfiPhysicalAddress* last, EfiBoolean* truncated) {
  EfiStatus injected;
  int call = fake_call_begin("GetEventLog", FAKE_BOOT_SERVICE, &injected);
  FakeCc* cc = owner<FakeCc>(self);
  if (cc) cc->formats_asked.push_back(format);
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  if (!cc || !location || !last || !truncated) return fake_call_end(call, EFI_INVALID_PARAMETER);
  if (format != EFI_CC_EVENT_LOG_FORMAT_TCG_2) return fake_call_end(call, EFI_INVALID_PARAMETER);
  return fake_call_end(call, answer_log(cc->log, location, last, truncated));
}

EfiStatus cc_hash_log_extend_event(EfiCcMeasurementProtocol* self, uint64_t flags, EfiPhysicalAddress data,
                                   uint64_t length, void* event) {
  EfiStatus injected;
  int call = fake_call_begin("HashLogExtendEvent", FAKE_BOOT_SERVICE, &injected);
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  FakeCc* cc = owner<FakeCc>(self);
  if (!cc || !event) return fake_call_end(call, EFI_INVALID_PARAMETER);
  cc->measurements.push_back(record_measurement(flags, data, length, event));
  return fake_call_end(call, EFI_SUCCESS);
}

EfiStatus cc_map_pcr_to_mr_index(EfiCcMeasurementProtocol* self, uint32_t pcr, uint32_t* mr_index) {
  EfiStatus injected;
  int call = fake_call_begin("MapPcrToMrIndex", FAKE_BOOT_SERVICE, &injected);
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  FakeCc* cc = owner<FakeCc>(self);
  if (!cc || !mr_index) return fake_call_end(call, EFI_INVALID_PARAMETER);
  // The answer is the PCR shifted by the fake's offset: with mr_offset 1, PCR 9 gives 10.
  cc->mapped_pcrs.push_back(pcr);
  *mr_index = pcr + cc->mr_offset;
  return fake_call_end(call, EFI_SUCCESS);
}

}  // namespace

// The initializers must stay in the member order of the protocol table. The registry keeps the
// bare pointer, so the caller owns the fake and must keep it alive while the loader can call it.
void fake_tcg2_install(FakeTcg2* tcg2) {
  tcg2->protocol = {tcg2_get_capability, tcg2_get_event_log, tcg2_hash_log_extend_event, tcg2_submit,
                    tcg2_get_banks,      tcg2_set_banks,     tcg2_get_result};
  registry<FakeTcg2>().push_back(tcg2);
  fake_install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, &tcg2->protocol);
}

void fake_cc_install(FakeCc* cc) {
  cc->protocol = {cc_get_capability, cc_get_event_log, cc_hash_log_extend_event, cc_map_pcr_to_mr_index};
  registry<FakeCc>().push_back(cc);
  fake_install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc->protocol);
}
