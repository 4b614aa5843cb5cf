// For the virtual radio's own tests only: the programs never call this.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reads the VRADIO_* environment again, as at load time, and puts the radio
// back in its power-on state: any stream is stopped, an open handle is closed,
// the call counts of VRADIO_FAIL start again at 0 and hackrf_init is needed
// again. A bad value prints "vradio: ..." and aborts, as at load time. Call it
// only while no other thread uses the radio.
__attribute__((visibility("default"))) void vradio_reload_settings(void);

#ifdef __cplusplus
}
#endif
