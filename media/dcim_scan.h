#pragma once
// The scan of a phone's /DCIM tree: device details and storage, the scoped device session with
// its retries, the validated walk and the media scan itself.

#include "media/afc_session.h"
#include "media/dcim_walk.h"
#include "media/device_details.h"
#include "media/media_filter.h"
#include "media/media_names.h"
#include "media/media_scan.h"
#include "media/scan_clock.h"
#include "media/scan_errors.h"
