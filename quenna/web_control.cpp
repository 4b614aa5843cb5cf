/*
 * Turns a page's JSON text into a checked control, applies it to what that page listens to, and
 * writes the JSON messages that go back. A control passes two stages: read_control judges the
 * message on its own, then apply_control judges it against the current state and the band of the
 * capture. A check that needs the state, such as a lone bandwidth against the mode in use, waits
 * for the second stage. Both stages answer a refusal with its text, and the state changes only
 * when a control is taken whole.
 */
#include "web_control.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

namespace quenna {

namespace {

using nlohmann::json;

// The low end is also the level a listener gives a frame of zero power, so a squelch of -150 dB
// still opens on it.
constexpr double SQUELCH_MIN_DB = -150, SQUELCH_MAX_DB = 0;

struct key_rule {
  control_kind kind;
  std::string_view type;
  std::vector<std::string_view> keys;  // besides "type"
};

// Each list must be exact, since read_control refuses both a missing key and an extra one. So
// "listen" has to carry "squelch" even when its value is null.
const key_rule RULES[] = {
    {control_kind::listen, "listen", {"frequency", "mode", "bandwidth", "squelch"}},
    {control_kind::tune, "tune", {"frequency"}},
    {control_kind::mode, "mode", {"mode"}},
    {control_kind::bandwidth, "bandwidth", {"bandwidth"}},
    {control_kind::squelch, "squelch", {"squelch"}},
    {control_kind::stop, "stop", {}},
};

// A page's own text in a refusal: short, and its control characters gone,
// since it goes into the log as well.
std::string page_text(std::string_view text) {
  std::string out;
  // The cut is by bytes, so it can fall inside a UTF-8 character; error_json has to cope with the
  // broken tail. A 40-byte key gives its first 32 bytes and "...".
  for (char c : text.substr(0, 32))
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return "\"" + out + (text.size() > 32 ? "...\"" : "\"");
}

control_reading refuse(std::string text) {
  control_reading r;
  r.refusal = std::move(text);
  return r;
}

// True for signed and unsigned integers alike. A number written 1000.0 or 1e3 is parsed as
// floating point and does not pass, nor does an integer too large for 64 bits.
bool whole(const json& v) {
  return v.is_number_integer();
}

}  // namespace

control_reading read_control(std::string_view text) {
  if (text.size() > CONTROL_MAX_BYTES) return refuse("message over 4096 bytes");
  // A key given twice would silently take its last value: refused instead.
  bool repeated = false;
  std::set<std::string> seen;
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                json& parsed) {
    // Depth 1 is the message's own object; keys of nested objects are not looked at here. A nested
    // value fails later anyway, as no key takes one.
    if (event == json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    // Returning false would drop the element from the parsed result.
    return true;
  };
  // The last argument turns exceptions off: bad text gives a discarded value, tested next. The
  // repeat can only be judged after the parse, because the callback just notes it.
  const json j = json::parse(text.begin(), text.end(), note_keys, false);
  if (j.is_discarded()) return refuse("not JSON");
  if (!j.is_object()) return refuse("not a JSON object");
  if (repeated) return refuse("a key given twice");
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return refuse("no \"type\" string");
  const key_rule* rule = nullptr;
  for (const key_rule& r : RULES)
    if (r.type == type->get_ref<const std::string&>()) rule = &r;
  if (!rule) return refuse("unknown type " + page_text(type->get_ref<const std::string&>()));
  // This pass refuses extra keys and the next one missing keys. Together with the repeat check
  // they leave exactly the rule's keys plus "type", so the contains tests below are true just for
  // the keys this type takes.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "type") continue;
    if (std::find(rule->keys.begin(), rule->keys.end(), it.key()) == rule->keys.end())
      return refuse("unknown key " + page_text(it.key()) + " in " + std::string(rule->type));
  }
  for (std::string_view k : rule->keys)
    if (!j.contains(k))
      return refuse("missing key \"" + std::string(k) + "\" in " + std::string(rule->type));

  control_reading r;
  control_message& m = r.message;
  m.kind = rule->kind;
  if (j.contains("frequency")) {
    const json& f = j["frequency"];
    if (!whole(f)) return refuse("frequency must be a whole number of Hz");
    // The parser keeps non-negative integers as unsigned. Without this test 9223372036854775808
    // would wrap to a negative int64_t and be refused for the wrong reason.
    if (f.is_number_unsigned() && f.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return refuse("frequency out of range");
    m.frequency = f.get<int64_t>();
    if (m.frequency <= 0) return refuse("frequency must be positive");
  }
  // Must come before the bandwidth, whose range check for "listen" reads m.mode.
  if (j.contains("mode")) {
    const json& v = j["mode"];
    if (!v.is_string() || !dsp::find_listen_mode(v.get_ref<const std::string&>(), m.mode))
      return refuse("mode must be one of \"nbfm\", \"wfm\", \"am\", \"usb\", \"lsb\"");
  }
  if (j.contains("bandwidth")) {
    const json& b = j["bandwidth"];
    if (!whole(b)) return refuse("bandwidth must be a whole number of Hz");
    // An unsigned value above INT32_MAX becomes -1, so 3000000000 fails the range test below
    // instead of being narrowed. A negative one is read as it is and fails the same test.
    const int64_t v =
        b.is_number_unsigned() && b.get<uint64_t>() > INT32_MAX ? -1 : b.get<int64_t>();
    if (v < 1 || v > INT32_MAX) return refuse("bandwidth out of range");
    m.bandwidth = static_cast<int32_t>(v);
    // Only "listen" brings its mode along. For a lone "bandwidth" the mode is in the page's state,
    // so apply_control makes this check.
    if (m.kind == control_kind::listen) {
      const dsp::listen_mode_info& info = dsp::mode_info(m.mode);
      if (m.bandwidth < info.min_bandwidth || m.bandwidth > info.max_bandwidth)
        return refuse("bandwidth " + std::to_string(m.bandwidth) + " Hz outside " +
                      std::string(info.name) + "'s " + std::to_string(info.min_bandwidth) + " to " +
                      std::to_string(info.max_bandwidth) + " Hz");
    }
  }
  if (j.contains("squelch")) {
    const json& s = j["squelch"];
    // Null leaves m.squelch empty, which means always open.
    if (!s.is_null()) {
      if (!s.is_number()) return refuse("squelch must be a number of dB or null");
      const double v = s.get<double>();
      if (!(v >= SQUELCH_MIN_DB && v <= SQUELCH_MAX_DB))
        return refuse("squelch must be -150 to 0 dB");
      m.squelch = v;
    }
  }
  r.ok = true;
  return r;
}

std::string apply_control(listening_state& s, const control_message& m, const capture_band& band) {
  if (m.kind == control_kind::stop) {
    if (!s.on) return "not listening";
    s.on = false;
    return "";
  }
  // Only "listen" can start listening; the other controls change one thing about a state that is
  // already on.
  if (m.kind != control_kind::listen && !s.on) return "not listening";
  // All changes go to a copy, so that each refusal below can return with the page's state
  // untouched.
  listening_state next = s;
  next.on = true;
  switch (m.kind) {
    case control_kind::listen:
      next.frequency = m.frequency;
      next.mode = m.mode;
      next.bandwidth = m.bandwidth;
      next.squelch = m.squelch;
      break;
    case control_kind::tune:
      next.frequency = m.frequency;
      break;
    case control_kind::mode: {
      next.mode = m.mode;
      const dsp::listen_mode_info& info = dsp::mode_info(m.mode);
      // A bandwidth the new mode also allows is kept, so changing mode does not always reset it.
      if (next.bandwidth < info.min_bandwidth || next.bandwidth > info.max_bandwidth)
        next.bandwidth = info.default_bandwidth;
      break;
    }
    case control_kind::bandwidth: {
      const dsp::listen_mode_info& info = dsp::mode_info(next.mode);
      if (m.bandwidth < info.min_bandwidth || m.bandwidth > info.max_bandwidth)
        return "bandwidth " + std::to_string(m.bandwidth) + " Hz outside " +
               std::string(info.name) + "'s " + std::to_string(info.min_bandwidth) + " to " +
               std::to_string(info.max_bandwidth) + " Hz";
      next.bandwidth = m.bandwidth;
      break;
    }
    case control_kind::squelch:
      next.squelch = m.squelch;
      break;
    case control_kind::stop:
      break;
  }
  const dsp::listener_plan plan = dsp::plan_listener(next.mode, next.bandwidth);
  // Checked for every kind that gets here, since a new mode or bandwidth can change the channel's
  // rate and push an unmoved channel over the edge. The offset is signed: 100250000 Hz in a
  // capture centred on 100000000 Hz gives 250000.
  if (!dsp::channel_fits(band.rate, next.frequency - band.centre, plan.channel_rate))
    return "frequency " + std::to_string(next.frequency) +
           " Hz is outside the usable band for this channel";
  s = next;
  return "";
}

std::string listening_json(const listening_state& s) {
  json j = {{"type", "listening"},
            {"frequency", s.frequency},
            {"mode", std::string(dsp::mode_info(s.mode).name)},
            {"bandwidth", s.bandwidth},
            {"squelch", nullptr}};
  // Without a squelch the key stays in the message as null, the same form a page sends.
  if (s.squelch) j["squelch"] = *s.squelch;
  return j.dump();
}

std::string error_json(std::string_view message) {
  // By default dump throws on invalid UTF-8, which page_text can leave when it cuts a character.
  // The replace handler writes a substitute character instead.
  return json{{"type", "error"}, {"message", std::string(message)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string status_json(const status_figures& f) {
  // One decimal: 12.34 becomes 12.3.
  const double cpu = std::round(f.cpu * 10) / 10;
  return json{{"type", "status"},
              {"centre", f.centre},
              {"rate", f.rate},
              {"gains", {{"lna", f.lna}, {"vga", f.vga}, {"amp", f.amp}}},
              {"blocks_dropped", f.blocks_dropped},
              {"cpu", cpu}}
      .dump();
}

std::string channels_json(const std::vector<member_summary>& members) {
  json items = json::array();
  for (const member_summary& m : members) {
    // With no members left the message still goes out, with an empty "items" array.
    if (m.rate == 0) continue;  // no channel: the spectrum rows
    items.push_back(
        {{"kind", m.kind}, {"address", m.address}, {"centre", m.centre_hz}, {"rate", m.rate}});
  }
  return json{{"type", "channels"}, {"items", items}}.dump(-1, ' ', false,
                                                           json::error_handler_t::replace);
}

}  // namespace quenna
