// CreateStreamOnHGlobal: a stream over a global memory block.
#include <objidl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

class HGlobalStream final : public IStream {
public:
    HGlobalStream(HGLOBAL block, BOOL deleteOnRelease) : block_(block), deleteOnRelease_(deleteOnRelease) {}
    virtual ~HGlobalStream() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISequentialStream) || IsEqualGUID(riid, IID_IStream)) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) {
            if (deleteOnRelease_ && block_ != NULL) GlobalFree(block_);
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
        const size_t size = Size();
        const size_t n = position_ < size ? std::min<size_t>(cb, size - position_) : 0;
        if (n > 0) {
            const auto* bytes = static_cast<const BYTE*>(GlobalLock(block_));
            std::memcpy(pv, bytes + position_, n);
            GlobalUnlock(block_);
            position_ += n;
        }
        if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(n);
        return n == cb ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        // The block does not grow here: a write stays inside it.
        if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
        if (position_ + cb > Size()) return STG_E_MEDIUMFULL;
        auto* bytes = static_cast<BYTE*>(GlobalLock(block_));
        std::memcpy(bytes + position_, pv, cb);
        GlobalUnlock(block_);
        position_ += cb;
        if (pcbWritten != nullptr) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        int64_t base = 0;
        if (origin == STREAM_SEEK_CUR) base = static_cast<int64_t>(position_);
        else if (origin == STREAM_SEEK_END) base = static_cast<int64_t>(Size());
        else if (origin != STREAM_SEEK_SET) return STG_E_INVALIDFUNCTION;
        const int64_t target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<size_t>(target);
        if (newPosition != nullptr) newPosition->QuadPart = static_cast<ULONGLONG>(position_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override
    {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = Size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert(void) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    size_t Size() const { return block_ != NULL ? GlobalSize(block_) : 0; }

    HGLOBAL block_;
    BOOL deleteOnRelease_;
    size_t position_ = 0;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

extern "C" HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm)
{
    if (ppstm == nullptr) return E_INVALIDARG;
    if (hGlobal == NULL) {
        hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (hGlobal == NULL) return E_OUTOFMEMORY;
        fDeleteOnRelease = TRUE;
    }
    *ppstm = new HGlobalStream(hGlobal, fDeleteOnRelease);
    return S_OK;
}
