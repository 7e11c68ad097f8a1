// The defaults of a fresh service object through JScript, which passes
// numbers as VT_I4 (or VT_R8). Quits with 1 on any mismatch.
var so;
try {
    so = new ActiveXObject("VARNOPOS.SCALE.SO");
} catch (e) {
    WScript.Echo("FAIL new ActiveXObject(\"VARNOPOS.SCALE.SO\"): " + e.message);
    WScript.Quit(1);
}
var failures = 0;

function check(name, got, want) {
    if (got === want) {
        WScript.Echo("ok   " + name + " = " + got);
    } else {
        WScript.Echo("FAIL " + name + " = " + got + ", expected " + want);
        failures++;
    }
}

var numeric = [[1, 0], [2, 0], [3, 0], [4, 0], [5, 0], [6, 101], [7, 0], [8, 1007600], [9, 1], [10, 0],
               [11, 0], [12, 0], [13, 0], [14, 2000], [501, 1], [9001, 30], [9002, 4], [9003, 0], [9004, 0],
               [9005, 0], [9501, 0], [9502, 0], [9503, 0], [9504, 0], [9505, 1]];
for (var i = 0; i < numeric.length; i++)
    check("GetPropertyNumber(" + numeric[i][0] + ")", so.GetPropertyNumber(numeric[i][0]), numeric[i][1]);

// A number with a fraction arrives as VT_R8 and is coerced.
check("GetPropertyNumber(8.0 / 1)", so.GetPropertyNumber(8.0 / 1), 1007600);

var strings = [[1000001, ""], [1000002, "Orvo Scale"], [1000003, "Orvo Scale"],
               [1000004, "Orvo Scale Service Object"], [1, "[Error]"]];
for (var j = 0; j < strings.length; j++)
    check("GetPropertyString(" + strings[j][0] + ")", so.GetPropertyString(strings[j][0]), strings[j][1]);

so = null;
if (failures > 0) {
    WScript.Echo(failures + " mismatch(es)");
    WScript.Quit(1);
}
WScript.Echo("all properties as expected");
WScript.Quit(0);
