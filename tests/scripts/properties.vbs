' The defaults of a fresh service object, read through a script engine:
' a client we did not write. VBScript passes literals by value (VT_I2 or
' VT_I4) and variables by reference (VT_BYREF|VT_VARIANT); both are used.
' Prints every property and quits with 1 on any mismatch.
Option Explicit

Dim so, failures, idx, expected, actual, i
failures = 0

On Error Resume Next
Set so = CreateObject("VARNOPOS.SCALE.SO")
If Err.Number <> 0 Then
    WScript.Echo "FAIL CreateObject(""VARNOPOS.SCALE.SO""): error " & Hex(Err.Number) & " " & Err.Description
    WScript.Quit 1
End If
On Error GoTo 0

Sub Check(name, got, want)
    If got = want And VarType(got) = VarType(want) Then
        WScript.Echo "ok   " & name & " = " & got
    Else
        WScript.Echo "FAIL " & name & " = " & got & " (type " & VarType(got) & "), expected " & want & _
                     " (type " & VarType(want) & ")"
        failures = failures + 1
    End If
End Sub

' Numeric properties: index, expected value.
Dim numeric
numeric = Array( _
    Array(1, 0), Array(2, 0), Array(3, 0), Array(4, 0), Array(5, 0), _
    Array(6, 101), Array(7, 0), Array(8, 1007600), Array(9, 1), Array(10, 0), _
    Array(11, 0), Array(12, 0), Array(13, 0), Array(14, 2000), _
    Array(501, 1), _
    Array(9001, 30), Array(9002, 4), Array(9003, 0), Array(9004, 0), Array(9005, 0), _
    Array(9501, 0), Array(9502, 0), Array(9503, 0), Array(9504, 0), Array(9505, 1))

For i = 0 To UBound(numeric)
    idx = numeric(i)(0)
    expected = CLng(numeric(i)(1))
    ' idx is a variable: it arrives as VT_BYREF|VT_VARIANT.
    actual = so.GetPropertyNumber(idx)
    Check "GetPropertyNumber(" & idx & ")", actual, expected
Next

' Literals arrive by value, small ones as VT_I2.
Check "GetPropertyNumber(8) literal", so.GetPropertyNumber(8), CLng(1007600)
Check "GetPropertyNumber(9001) literal", so.GetPropertyNumber(9001), CLng(30)
Check "GetPropertyNumber(1000001) literal", so.GetPropertyNumber(1000001), CLng(0)
Check "GetOpenResult", so.GetOpenResult(), CLng(0)

Dim strings
strings = Array( _
    Array(1000001, ""), _
    Array(1000002, "Orvo Scale"), _
    Array(1000003, "Orvo Scale"), _
    Array(1000004, "Orvo Scale Service Object"), _
    Array(1, "[Error]"))

For i = 0 To UBound(strings)
    idx = strings(i)(0)
    actual = so.GetPropertyString(idx)
    Check "GetPropertyString(" & idx & ")", actual, strings(i)(1)
Next

' SetPropertyNumber with index 6 writes ResultCode; the read follows it.
so.SetPropertyNumber 6, 114
Check "ResultCode after SetPropertyNumber(6, 114)", so.GetPropertyNumber(6), CLng(114)

' DirectIO with ByRef variables: command 1 succeeds and leaves them alone.
Dim data, text
data = 5
text = "keep"
Check "DirectIO(1, data, text)", so.DirectIO(1, data, text), CLng(0)
Check "DirectIO data", data, 5
Check "DirectIO text", text, "keep"
' Other commands: a service that is not open answers 101 (closed).
Check "DirectIO(2, data, text)", so.DirectIO(2, data, text), CLng(101)
Check "ResultCode after DirectIO(2)", so.GetPropertyNumber(6), CLng(101)

Set so = Nothing

If failures > 0 Then
    WScript.Echo failures & " mismatch(es)"
    WScript.Quit 1
End If
WScript.Echo "all properties as expected"
WScript.Quit 0
