import { describe, expect, it } from "vitest";
import { closestFraction, parseTypedDate, renderFormatCode, serialToDate } from "./formatCode";

const show = (value: string | number, code: string) => renderFormatCode(String(value), code);

describe("format codes", () => {
  it.each([
    // sections, signs and conditions
    [-3, "0.00;[Red]-0.00", "-3.00", "#ff0000"],
    [3, "0.00;[Red]-0.00", "3.00", undefined],
    [-3, "0.00;(0.00)", "(3.00)", undefined],
    [-3, "0.00", "-3.00", undefined],
    [0, "0.00;-0.00;\"zero\"", "zero", undefined],
    [150, "[Blue][>100]0;[Red]0", "150", "#0000ff"],
    [50, "[Blue][>100]0;[Red]0", "50", "#ff0000"],
    [-7, '[<0]"neg "0;[>0]"pos "0;"zero"', "neg 7", undefined],
    [-7, "[<-5]0.0;0", "-7.0", undefined],
    [1e21, "0", "1000000000000000000000", undefined],
    // grouping, scaling, padding
    [12345, '#,##0,"K"', "12K", undefined],
    [1234567.891, "#,##0.00", "1,234,567.89", undefined],
    [1234567, "0,,", "1", undefined],
    [5, "000", "005", undefined],
    [0, "#", "", undefined],
    [0.5, "#.##", ".5", undefined],
    [2, "#.##", "2.", undefined],
    [1.5, "0.0?", "1.5 ", undefined],
    [0.125, "0.0%", "12.5%", undefined],
    [1.005, "0.00", "1.01", undefined],
    [-0.001, "0.00", "0.00", undefined],
    [5, "[$€-407] #,##0.00", "€ 5.00", undefined],
    [5, '"Total: "0', "Total: 5", undefined],
    [5, "0_)", "5 ", undefined],
    [5, "*-0", "5", undefined],
    [5, "\\$0", "$5", undefined],
    // fractions
    [1.5, "# ?/?", "1 1/2", undefined],
    [0.5, "?/?", "1/2", undefined],
    [3.14159, "# ??/??", "3 14/99", undefined],
    [3.14159, "# ???/???", "3  16/113", undefined],
    [0.3333, "?/100", "33/100", undefined],
    [3, "# ?/?", "3    ", undefined],
    [0, "# ?/?", "0    ", undefined],
    [1.75, "?/4", "7/4", undefined],
    [0.2857142857, "???/???", "  2/7  ", undefined],
    // exponents
    [12345, "0.00E+00", "1.23E+04", undefined],
    [0.00012, "0.0E+0", "1.2E-4", undefined],
    [12345, "##0.0E+0", "12.3E+3", undefined],
    [1234567, "##0.0E+0", "1.2E+6", undefined],
    [0.5, "0.0E-0", "5.0E-1", undefined],
    [5, "0.0E-0", "5.0E0", undefined],
    // text
    ["apple", '0;-0;0;"fruit: "@', "fruit: apple", undefined],
    ["apple", "0.00", "apple", undefined],
  ])("%s with %s shows %j", (value, code, text, color) => {
    const r = show(value, code);
    expect(r?.text).toBe(text);
    expect(r?.color).toBe(color);
  });

  it.each([
    [45000, "yyyy-mm-dd", "2023-03-15"],
    [45000, "dddd, mmmm d, yyyy", "Wednesday, March 15, 2023"],
    [45000, "ddd d mmm yy", "Wed 15 Mar 23"],
    [45000, "mmmmm", "M"],
    [0.75, "h:mm AM/PM", "6:00 PM"],
    [0, "h:mm am/pm", "12:00 am"],
    [0.25, "h A/P", "6 A"],
    [1.5, "[h]:mm", "36:00"],
    [1.5, "[mm]:ss", "2160:00"],
    [0.0001, "[ss]", "09"],
    [45000.5, "yyyy-mm-dd hh:mm:ss", "2023-03-15 12:00:00"],
    [0.5 + 1.25 / 86400, "hh:mm:ss.0", "12:00:01.3"],
    [0.0208333333, "mm:ss", "30:00"],
    [45000, "m/d/yy", "3/15/23"],
    [60, "yyyy-mm-dd", "1900-02-29"],
    [59, "yyyy-mm-dd", "1900-02-28"],
    [61, "yyyy-mm-dd", "1900-03-01"],
    [1, "yyyy-mm-dd dddd", "1900-01-01 Sunday"],
    [0, "yyyy-mm-dd", "1900-01-00"],
    [2958465, "yyyy-mm-dd", "9999-12-31"],
    [3000000, "yyyy-mm-dd", "########"],
    [-1, "yyyy-mm-dd", "########"],
  ])("serial %s with %s shows %s", (value, code, text) => {
    expect(show(value, code)?.text).toBe(text);
  });

  it("reads m as minutes after an hour or before a second, else as a month", () => {
    expect(show(45000.5 + 7 / 1440, "m h:m")?.text).toBe("3 12:7");
    expect(show(7 / 1440 + 5 / 86400, "m:ss")?.text).toBe("7:05");
    expect(show(45000, "d m yyyy")?.text).toBe("15 3 2023");
  });

  it.each(["General", "", "0;0;0;@;0", "0 B", "[Foo]0", "yyyy @", "yyyy 0E+0", '"unclosed', ";;;"])("refuses %j", (code) => {
    expect(show(1, code)).toBeNull();
  });

  it("finds the closest fraction within the denominator bound", () => {
    expect(closestFraction(0.14159, 9)).toEqual([1, 7]);
    expect(closestFraction(0.14159265, 999)).toEqual([16, 113]);
    expect(closestFraction(0.5, 9)).toEqual([1, 2]);
    expect(closestFraction(0.999, 9)).toEqual([1, 1]);
  });
});

describe("serial dates", () => {
  it("counts weekdays through the 1900 leap day", () => {
    expect(serialToDate(60)).toMatchObject({ year: 1900, month: 2, day: 29 });
    expect(serialToDate(61).weekday).toBe(4); // Thursday, 1 March 1900
    expect(serialToDate(45000).weekday).toBe(3);
  });

  it.each([
    ["3/15/2023", 45000],
    ["2023-03-15", 45000],
    ["3/15/23", 45000],
    ["15-Mar-2023", 45000],
    ["15-march-23", 45000],
    ["2023-03-15 12:00", 45000.5],
    ["3/15/2023 06:00:00", 45000.25],
    ["1900-01-01", 1],
    ["1900-02-28", 59],
    ["1900-03-01", 61],
    [" 2023-3-5 ", 44990],
  ])("typed %j is serial %s", (text, serial) => {
    expect(parseTypedDate(text)).toBe(serial);
  });

  it.each(["=DATE(2023,3,15)", "2023-13-01", "2023-01-32", "15-Ma-2023", "hello", "3/15/2023 25:00", "123"])("%j is not a date", (text) => {
    expect(parseTypedDate(text)).toBeNull();
  });
});
