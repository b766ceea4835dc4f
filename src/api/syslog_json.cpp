/*
 * Writes the "syslog" member of the statistics: for each listener, in order, an object of its
 * counters and its senders array, with a comma before every element after the first so no list
 * ends in one. connections goes through AppendInt, the other counters through AppendUint.
 */
#include "api/syslog_json.h"

#include "api/json.h"

namespace stormtap {

void AppendSyslogMember(std::string& out,
                        const std::vector<SyslogListenerStats>& listeners) {
  out += "\"syslog\":{\"listeners\":[";
  for (size_t i = 0; i < listeners.size(); ++i) {
    const SyslogListenerStats& l = listeners[i];
    if (i > 0) out += ',';
    out += "{\"listen\":";
    AppendString(out, l.listen);
    out += ",\"received\":";
    AppendUint(out, l.received);
    out += ",\"unrecognised\":";
    AppendUint(out, l.unrecognised);
    out += ",\"too_long\":";
    AppendUint(out, l.too_long);
    out += ",\"kernel_drops\":";
    AppendUint(out, l.kernel_drops);
    out += ",\"connections\":";
    AppendInt(out, l.connections);
    out += ",\"senders\":[";
    for (size_t k = 0; k < l.senders.size(); ++k) {
      if (k > 0) out += ',';
      out += "{\"host\":";
      AppendString(out, l.senders[k].host);
      out += ",\"messages\":";
      AppendUint(out, l.senders[k].messages);
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
}

}  // namespace stormtap
