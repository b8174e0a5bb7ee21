// The fake's text console: ConOut collects what the loader writes, ConIn
// hands out the keys a test pushed.
#include "tests/fakefw/fake_state.h"

namespace {

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------
EfiStatus con_output_string(EfiSimpleTextOutputProtocol*, const EfiChar16* text) {
  BEGIN("OutputString", FAKE_CONSOLE);
  if (!text) END(EFI_INVALID_PARAMETER);
  // Counted after the null check, so a call with null text is not included in
  // fake_output_string_calls().
  fake_state->output_calls++;
  // The terminating 0 is not stored, so the text of successive calls joins up without a gap.
  for (const EfiChar16* p = text; *p; p++) fake_state->console.push_back(*p);
  END(EFI_SUCCESS);
}

EfiStatus con_reset(EfiSimpleTextOutputProtocol*, EfiBoolean) { return EFI_SUCCESS; }
EfiStatus con_test_string(EfiSimpleTextOutputProtocol*, const EfiChar16*) { return EFI_SUCCESS; }
// Reports 80 columns by 25 rows whatever mode number is asked for; either result pointer may be
// null.
EfiStatus con_query_mode(EfiSimpleTextOutputProtocol*, EfiUintn, EfiUintn* c, EfiUintn* r) {
  if (c) *c = 80;
  if (r) *r = 25;
  return EFI_SUCCESS;
}
EfiStatus con_set_mode(EfiSimpleTextOutputProtocol*, EfiUintn) { return EFI_SUCCESS; }
EfiStatus con_set_attribute(EfiSimpleTextOutputProtocol*, EfiUintn) { return EFI_SUCCESS; }
EfiStatus con_clear_screen(EfiSimpleTextOutputProtocol*) { return EFI_SUCCESS; }
EfiStatus con_set_cursor(EfiSimpleTextOutputProtocol*, EfiUintn, EfiUintn) { return EFI_SUCCESS; }
EfiStatus con_enable_cursor(EfiSimpleTextOutputProtocol*, EfiBoolean) { return EFI_SUCCESS; }

EfiStatus con_in_reset(EfiSimpleTextInputProtocol*, EfiBoolean) {
  BEGIN("ConInReset", FAKE_CONSOLE);
  END(EFI_SUCCESS);
}

EfiStatus con_in_read_key(EfiSimpleTextInputProtocol*, EfiInputKey* key) {
  BEGIN("ReadKeyStroke", FAKE_CONSOLE);
  if (!key) END(EFI_INVALID_PARAMETER);
  // The queue that decides this answer also decides whether the key event counts as signalled in
  // WaitForEvent and CheckEvent. On an empty queue *key is left untouched.
  if (fake_state->keys.empty()) END(EFI_NOT_READY);
  *key = fake_state->keys.front();
  // Keys come out in the order they were pushed, and each is delivered once.
  fake_state->keys.erase(fake_state->keys.begin());
  END(EFI_SUCCESS);
}

// Picks the UTF-8 length from the size of c: one byte below 0x80, two below 0x800, three below
// 0x10000, else four. For 0x20AC the three-byte branch gives E2 82 AC.
void append_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

void fake_console_services(FakeState* s) {
  s->con_out = {con_reset,       con_output_string, con_test_string,  con_query_mode,    con_set_mode,
                con_set_attribute, con_clear_screen, con_set_cursor,   con_enable_cursor, &s->con_out_mode};
  // The key event has type 0, without EVT_TIMER, so SetTimer refuses it. It sits in the shared
  // event list, where find_event looks it up and fake_reset() deletes it.
  s->events.push_back(new FakeEvent{0, true, false, 0, false});
  s->con_in = {con_in_reset, con_in_read_key, s->events.back()};
  s->st.ConIn = &s->con_in;
  s->st.ConOut = &s->con_out;
  // StdErr is the same object as ConOut, so error text lands in the same buffer and the same call
  // count.
  s->st.StdErr = &s->con_out;
}

// The reference points into fake_state, which fake_reset() deletes; copy the text if it must
// outlive a reset.
const std::u16string& fake_console_units() { return fake_state->console; }

std::string fake_console_text() {
  std::string out;
  const std::u16string& u = fake_state->console;
  for (size_t i = 0; i < u.size(); i++) {
    uint32_t c = u[i];
    // Joins a high and a low surrogate into one code point: D83D DE00 becomes 0x10000 + 0xF400 +
    // 0x200 = 0x1F600. An unpaired surrogate fails this test and is encoded by itself as three
    // bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    }
    append_utf8(&out, c);
  }
  return out;
}

int fake_output_string_calls() { return fake_state->output_calls; }
void fake_clear_console() {
  // Clears only the text and its count; queued keys and the call log stay.
  fake_state->console.clear();
  fake_state->output_calls = 0;
}
void fake_push_key(uint16_t scan_code, char16_t unicode_char) { fake_state->keys.push_back({scan_code, unicode_char}); }
EfiSimpleTextInputProtocol* fake_con_in() { return &fake_state->con_in; }
