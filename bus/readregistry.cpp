// Synchronous read registry. STUB: replaced by the bus work.
#include "bus/readregistry.h"
#include "host/dvrcore.h"

void dvrcore::ReadThread(unsigned long, unsigned long, bool) {}
int dvrcore::AdmitReply(uint32_t, char*) { return EVR_REFUSED; }
void dvrcore::BlockReplyKey(uint32_t) {}
void dvrcore::UnblockReplyKey(uint32_t) {}
void dvrcore::WakeReaders(char*) {}
void dvrcore::ReleaseAllReaders() {}
