// Symbol visibility of the GNU Radio module's library: only the block's
// public class is exported.
#pragma once

#include <gnuradio/attributes.h>

#ifdef gnuradio_tessaleon_EXPORTS
#define TESSALEON_GR_API __GR_ATTR_EXPORT
#else
#define TESSALEON_GR_API __GR_ATTR_IMPORT
#endif
