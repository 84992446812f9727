// Free heap memory back to the system on Windows: the CRT's heap gives unused pages back.
#include "common/memory.h"

#include <malloc.h>

namespace orvex {

void ReturnFreeMemory() { (void)::_heapmin(); }

}  // namespace orvex
