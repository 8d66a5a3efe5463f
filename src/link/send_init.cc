// The Send-Init data: this side's link parameters out, the other side's in.
#include "link/link.h"
#include "state/state.h"

namespace {

// The data encoder needs room for a prefixed character in every packet, and
// packet storage holds no more than the protocol's longest packet.
constexpr uint8_t kMinSendMaxLen = 6;
constexpr uint8_t kMaxSendMaxLen = 94;
constexpr uint8_t kDefaultQuote = '#';

// A control character goes out as the prefix and a character from '?' to
// '_'; a prefix from those, a blank, NUL, DEL or any other control character
// would make the data undecodable or cut the packet short.
bool usable_quote(uint8_t q) { return (q >= '!' && q <= '>') || (q >= '`' && q <= '~'); }

}  // namespace

uint8_t send_init_data(uint8_t* dest) {
  dest[0] = tochar(link_params.recv_max_len);
  dest[1] = tochar(link_params.recv_timeout);
  dest[2] = tochar(link_params.recv_npad);
  dest[3] = ctl(link_params.recv_padchar) & 0x7F;
  dest[4] = tochar(link_params.recv_eol);
  dest[5] = link_params.recv_quote;
  return 6;
}

void apply_init_data(const uint8_t* data, uint16_t len) {
  if (len < 1) return;
  uint8_t max_len = unchar(data[0]);
  if (max_len > kMaxSendMaxLen) max_len = kMaxSendMaxLen;
  if (max_len < kMinSendMaxLen) max_len = kMinSendMaxLen;
  link_params.send_max_len = max_len;
  // data[1], the timeout the other side wants, is not used: no wait times out.
  if (len < 3) return;
  link_params.send_npad = unchar(data[2]);
  if (len < 4) return;
  link_params.send_padchar = ctl(data[3]) & 0x7F;
  if (len < 5) return;
  link_params.send_eol = unchar(data[4]);
  if (len < 6) return;
  // The prefix is a seven-bit character, whatever parity brought it.
  const uint8_t quote = data[5] & 0x7F;
  link_params.send_quote = usable_quote(quote) ? quote : kDefaultQuote;
}
