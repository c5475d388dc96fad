// The common-control wrappers of the framework stand-in (what a program gets from <afxcmn.h>).
#pragma once

#include <afxwin.h>
#include <commctrl.h>

class CSliderCtrl : public CWnd {
public:
    void SetRange(int nMin, int nMax, BOOL bRedraw = FALSE);
    void GetRange(int& nMin, int& nMax) const;
    int GetRangeMin() const;
    int GetRangeMax() const;
    void SetPos(int nPos);
    int GetPos() const;
    int SetPageSize(int nSize);
    int SetLineSize(int nSize);
};
