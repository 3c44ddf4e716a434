// The tool's simulated scales are the host kit's scripted scales; this puts
// what each one does on the tool's timeline, as "scale ADDRESS:PORT" lines.
#pragma once

#include <functional>

#include "kit/scale.h"
#include "printer.h"

namespace vemtcp {

// Options for a scale that plays script, prints to printer (none: silent),
// calls onChange after its stats change, and keeps the first 64 KiB it
// receives: a scale may run for hours.
vemkit::ScaleOptions PrintedScale(vemkit::Script script, Printer* printer, std::function<void()> onChange = {});

std::string ScaleLabel(const vemkit::ScriptedScale& scale);

}  // namespace vemtcp
