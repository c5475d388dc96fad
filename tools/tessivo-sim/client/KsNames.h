// Names of kernel-streaming GUIDs as the tool prints them. Shared headers only, so that the
// kernel-side description and the user-mode filter reader name a GUID the same way.
#pragma once

#include <guiddef.h>

#include <string>

namespace tessivo_client {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidText(const GUID& g);
// Categories and node types a filter built by the driver can hold ("KSCATEGORY_AUDIO",
// "KSNODETYPE_SPEAKER"...); any other GUID as text.
std::string FilterGuidName(const GUID& g);
// Format parts of a data range by their short names ("audio", "pcm", "waveformatex", "raw"...);
// any other GUID as text.
std::string FormatGuidName(const GUID& g);

}  // namespace tessivo_client
