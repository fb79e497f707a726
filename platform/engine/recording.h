// Between the two parts of libvxstore.so: the heap's reset asks the EO services to
// read the recording switch of the environment again. Not installed, not exported.
#pragma once

namespace vxeo {

// Switches recording on when ACP_STANDIN_RECORD is 1; otherwise leaves it as it is.
void RecordingFromEnvironment();

}  // namespace vxeo
