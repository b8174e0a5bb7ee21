// The fake's events, timers and Stall, on a virtual clock.
#include "tests/fakefw/fake_state.h"

namespace {

// ---------------------------------------------------------------------------
// Boot services: events, timers, stall
// ---------------------------------------------------------------------------
FakeEvent* find_event(EfiEvent event) {
  // Compares addresses only and never dereferences the handle passed in, so an unknown or stale
  // handle simply gives null.
  for (FakeEvent* e : fake_state->events) {
    if (e == event && !e->closed) return e;
  }
  return nullptr;
}

EfiStatus fw_create_event(uint32_t type, EfiTpl, EfiEventNotify, void*, EfiEvent* event) {
  BEGIN("CreateEvent", FAKE_BOOT_SERVICE);
  if (!event) END(EFI_INVALID_PARAMETER);
  // The notify function and its context are dropped, so no callback ever runs. The object belongs
  // to the state until fake_reset() deletes it.
  FakeEvent* e = new FakeEvent{type, false, false, 0, false};
  fake_state->events.push_back(e);
  *event = e;
  END(EFI_SUCCESS);
}

EfiStatus fw_set_timer(EfiEvent event, uint32_t type, uint64_t trigger_time) {
  BEGIN("SetTimer", FAKE_BOOT_SERVICE);
  FakeEvent* e = find_event(event);
  if (!e || !(e->type & EVT_TIMER)) END(EFI_INVALID_PARAMETER);
  if (type == TimerCancel) {
    e->armed = false;
  } else {
    e->armed = true;
    // trigger_time is relative to the virtual clock, in 100 ns units. Every type except
    // TimerCancel arms a single expiry, since WaitForEvent disarms the timer it reports.
    e->deadline = fake_state->clock + trigger_time;
  }
  END(EFI_SUCCESS);
}

EfiStatus fw_wait_for_event(EfiUintn count, EfiEvent* events, EfiUintn* index) {
  BEGIN("WaitForEvent", FAKE_BOOT_SERVICE);
  if (count == 0 || !events || !index) END(EFI_INVALID_PARAMETER);
  // A queued key wins; else the earliest armed timer fires.
  for (EfiUintn i = 0; i < count; i++) {
    FakeEvent* e = find_event(events[i]);
    if (!e) END(EFI_INVALID_PARAMETER);
    if (e->is_key && !fake_state->keys.empty()) {
      *index = i;
      END(EFI_SUCCESS);
    }
  }
  EfiUintn best = count;
  for (EfiUintn i = 0; i < count; i++) {
    FakeEvent* e = find_event(events[i]);
    // best == count means nothing was found yet. The strict comparison gives ties to the lower
    // index: deadlines 300, 200, 200 select index 1.
    if (e->armed && (best == count || e->deadline < find_event(events[best])->deadline)) best = i;
  }
  if (best == count) {
    // Nothing could ever end this wait, so it is recorded as a fault and returns instead of
    // hanging the test.
    fake_fault("WaitForEvent would wait for ever");
    END(EFI_INVALID_PARAMETER);
  }
  FakeEvent* e = find_event(events[best]);
  // Waiting takes no real time: the clock jumps to the deadline. A deadline already passed leaves
  // it alone, so the clock never runs backwards.
  if (e->deadline > fake_state->clock) fake_state->clock = e->deadline;
  e->armed = false;
  *index = best;
  END(EFI_SUCCESS);
}

EfiStatus fw_signal_event(EfiEvent event) {
  BEGIN("SignalEvent", FAKE_BOOT_SERVICE);
  END(find_event(event) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EfiStatus fw_close_event(EfiEvent event) {
  BEGIN("CloseEvent", FAKE_BOOT_SERVICE);
  FakeEvent* e = find_event(event);
  if (!e || e->is_key) {
    fake_fault("CloseEvent of unknown event");
    END(EFI_INVALID_PARAMETER);
  }
  // The object is only marked, not freed, so its address is not reused and a second close is still
  // caught as unknown.
  e->closed = true;
  END(EFI_SUCCESS);
}

EfiStatus fw_check_event(EfiEvent event) {
  BEGIN("CheckEvent", FAKE_BOOT_SERVICE);
  FakeEvent* e = find_event(event);
  if (!e) END(EFI_INVALID_PARAMETER);
  if (e->is_key) END(fake_state->keys.empty() ? EFI_NOT_READY : EFI_SUCCESS);
  // Unlike WaitForEvent, this leaves an expired timer armed, so repeated checks keep succeeding.
  END(e->armed && e->deadline <= fake_state->clock ? EFI_SUCCESS : EFI_NOT_READY);
}

EfiStatus fw_stall(EfiUintn microseconds) {
  BEGIN("Stall", FAKE_BOOT_SERVICE);
  // One microsecond is ten clock units, so a stall of 50 adds 500. Widening before the
  // multiplication keeps the product from wrapping at 32 bits.
  fake_state->clock += static_cast<uint64_t>(microseconds) * 10;
  END(EFI_SUCCESS);
}

}  // namespace

void fake_event_services(FakeState* s) {
  s->bs.CreateEvent = fw_create_event;
  s->bs.SetTimer = fw_set_timer;
  s->bs.WaitForEvent = fw_wait_for_event;
  s->bs.SignalEvent = fw_signal_event;
  s->bs.CloseEvent = fw_close_event;
  s->bs.CheckEvent = fw_check_event;
  s->bs.Stall = fw_stall;
}

uint64_t fake_time_100ns() { return fake_state->clock; }
