// The PNG encoder of the Windows Imaging Component, writing into a memory stream.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/com.h"

#include "preview/png.h"

namespace qvx::preview::detail {
namespace {

template <class T>
using ComPtr = platform::com::Ptr<T>;
using ComScope = platform::com::Scope;

// The HRESULT is printed as eight hex digits, such as 0x80004005 for E_FAIL.
std::unexpected<Error> fail(const char* what, HRESULT hr) {
    return Fail(fmt::format("png: {} (0x{:08X})", what, static_cast<unsigned long>(hr)));
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodeOneBit(int width, int height, std::span<const std::uint8_t> ink) {
    // WIC's black-and-white pixels are 1 for white.
    std::vector<std::uint8_t> packed(ink.begin(), ink.end());
    // Ink has 1 for a printed dot, so each bit is flipped in a copy: 0xA0 becomes 0x5F. The unused
    // low bits of a row are flipped too, but lie beyond the width.
    for (auto& b : packed) b = static_cast<std::uint8_t>(~b);
    // Declared before the interface pointers, so it is destroyed after them on each return.
    ComScope com;
    if (!com.usable()) return Fail("png: COM is not available");
    ComPtr<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.put()));
    if (FAILED(hr)) return fail("cannot create the imaging factory", hr);
    ComPtr<IStream> stream;
    // TRUE ties the memory block to the stream: the last release frees it, so this function must
    // not.
    if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put()))) return fail("cannot create a stream", hr);
    ComPtr<IWICBitmapEncoder> encoder;
    if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())))
        return fail("cannot create the encoder", hr);
    if (FAILED(hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache))) return fail("cannot start", hr);
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> props;
    if (FAILED(hr = encoder->CreateNewFrame(frame.put(), props.put()))) return fail("cannot create a frame", hr);
    // The property bag is passed on untouched, which keeps the encoder's default options.
    if (FAILED(hr = frame->Initialize(props.get()))) return fail("cannot start the frame", hr);
    if (FAILED(hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height)))) return fail("bad size", hr);
    WICPixelFormatGUID format = GUID_WICPixelFormatBlackWhite;
    // The call may replace `format` with the nearest one the encoder supports and still succeed,
    // so the result is compared before pixels are sent.
    if (FAILED(hr = frame->SetPixelFormat(&format))) return fail("cannot set the pixel format", hr);
    if (!IsEqualGUID(format, GUID_WICPixelFormatBlackWhite)) return Fail("png: 1-bit pixels refused by the encoder");
    const UINT stride = static_cast<UINT>((width + 7) / 8);
    if (FAILED(hr = frame->WritePixels(static_cast<UINT>(height), stride, static_cast<UINT>(packed.size()),
                                       const_cast<BYTE*>(packed.data()))))
        return fail("cannot write the pixels", hr);
    // The frame must be committed before the encoder; the stream holds a complete PNG only after
    // both.
    if (FAILED(hr = frame->Commit())) return fail("cannot finish the frame", hr);
    if (FAILED(hr = encoder->Commit())) return fail("cannot finish the image", hr);

    STATSTG stat{};
    // The length comes from the stream because the memory block can be larger than the data
    // written.
    if (FAILED(hr = stream->Stat(&stat, STATFLAG_NONAME))) return fail("cannot size the stream", hr);
    HGLOBAL global = nullptr;
    if (FAILED(hr = GetHGlobalFromStream(stream.get(), &global))) return fail("cannot read the stream", hr);
    // The pointer holds only until the unlock, so the bytes are copied out first.
    const void* data = GlobalLock(global);
    if (data == nullptr) return Fail("png: cannot read the stream");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(stat.cbSize.QuadPart));
    std::memcpy(out.data(), data, out.size());
    GlobalUnlock(global);
    return out;
}

}  // namespace qvx::preview::detail
