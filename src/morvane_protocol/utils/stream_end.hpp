// A stream whose call ended because the runner is stopping (cancelled by the stop, or failing to reach an API that
// is down once the stop has begun) raises that end as the call's error, yet it is no failure: the code that raises
// it names the error here, on the thread that passes it on through the stream wrapper, and the wrapper then lets
// it by without its diagnostic line.
#pragma once

namespace morvane_protocol::utils::stream_end {

// The exception object that the calling thread raises as the expected end of its stream, compared by identity only
// (never dereferenced); null when there is none. Whoever reads it clears it.
inline thread_local const void *expected_end = nullptr;

} // namespace morvane_protocol::utils::stream_end
