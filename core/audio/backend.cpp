#include "core/audio/backend.hpp"

namespace vorlume::backend {

std::string DeviceError::text() const {
    std::string out;
    StringSink sink(out);
    write_message(sink);
    return out;
}

bool DeviceError::write_message(TextSink& sink) const {
    switch (kind_) {
        case Kind::DeviceGone:
            return sink.write("The requested device is no longer available. For example, it has been unplugged.");
        case Kind::StreamTypeUnsupported:
            return sink.write("The requested stream type is not supported by the device.");
        case Kind::ConfigUnsupported:
            return sink.write("The requested stream configuration is not supported by the device.");
        case Kind::InvalidArgument:
            return sink.write("The requested device does not support this capability (invalid argument)");
        case Kind::IdOverflow: return sink.write("Adding a new stream ID would cause an overflow");
        case Kind::StreamDeviceGone: return sink.write("the device associated with the stream is no longer available");
        case Kind::MustRebuild: return sink.write("The stream configuration is no longer valid and must be rebuilt.");
        case Kind::Xrun: return sink.write("Buffer underrun/overrun occurred.");
        case Kind::Backend: return sink.write("A backend-specific error has occurred: ") && sink.write(description_);
    }
    return false;
}

}  // namespace vorlume::backend
