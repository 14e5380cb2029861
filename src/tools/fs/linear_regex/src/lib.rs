//! A regular-expression matcher that never backtracks: Rust's `regex` crate, which decides a match
//! in time linear in the text, with Unicode classes, case folding and word boundaries. The grep tool
//! asks it about the lines that RE2 cannot decide alone.
//!
//! The C interface: a pattern is compiled once; each thread that matches takes a clone of its own
//! (the compiled program is shared, the matching scratch space is not); every handle is freed by the
//! caller. No panic crosses the interface: one is caught and reported as a failure.

use regex::bytes::{Regex, RegexBuilder};
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::ptr;

pub struct LinearRegex {
    re: Regex,
}

/// Hands a text to C: the bytes stay valid until `kestrune_linear_regex_free_text`.
unsafe fn give_text(text: String, out: *mut *mut u8, out_len: *mut usize) {
    let boxed = text.into_bytes().into_boxed_slice();
    *out_len = boxed.len();
    *out = Box::into_raw(boxed) as *mut u8;
}

/// Room for the compiled program, as ripgrep gives it: ten times the crate's own default, so that a
/// pattern such as `\b\w{100}` (a Unicode class repeated) is taken as ripgrep takes it.
const SIZE_LIMIT: usize = 100 << 20;

/// Compiles `pattern` (UTF-8) with Unicode on and, when `case_insensitive`, case folding. On
/// failure gives null and the engine's error text in `error` / `error_len`.
#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_compile(
    pattern: *const u8,
    pattern_len: usize,
    case_insensitive: bool,
    error: *mut *mut u8,
    error_len: *mut usize,
) -> *mut LinearRegex {
    let bytes: &[u8] = if pattern_len == 0 { &[] } else { std::slice::from_raw_parts(pattern, pattern_len) };
    let built = catch_unwind(|| {
        let text = std::str::from_utf8(bytes).map_err(|e| e.to_string())?;
        RegexBuilder::new(text)
            .case_insensitive(case_insensitive)
            .size_limit(SIZE_LIMIT)
            .build().map_err(|e| e.to_string())
    });
    match built {
        Ok(Ok(re)) => Box::into_raw(Box::new(LinearRegex { re })),
        Ok(Err(text)) => {
            give_text(text, error, error_len);
            ptr::null_mut()
        }
        Err(_) => {
            give_text("the matcher failed while compiling the pattern".to_string(), error, error_len);
            ptr::null_mut()
        }
    }
}

/// A handle of the same compiled pattern for another thread; null when it cannot be made.
#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_clone(re: *const LinearRegex) -> *mut LinearRegex {
    if re.is_null() {
        return ptr::null_mut();
    }
    let re = &*re;
    match catch_unwind(AssertUnwindSafe(|| re.re.clone())) {
        Ok(copy) => Box::into_raw(Box::new(LinearRegex { re: copy })),
        Err(_) => ptr::null_mut(),
    }
}

/// 1 when the pattern matches somewhere in the text, 0 when not, -1 when the matcher failed.
#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_is_match(re: *const LinearRegex, text: *const u8, len: usize) -> i32 {
    if re.is_null() {
        return -1;
    }
    let re = &*re;
    let haystack: &[u8] = if len == 0 { &[] } else { std::slice::from_raw_parts(text, len) };
    match catch_unwind(AssertUnwindSafe(|| re.re.is_match(haystack))) {
        Ok(found) => i32::from(found),
        Err(_) => -1,
    }
}

#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_free(re: *mut LinearRegex) {
    if !re.is_null() {
        drop(Box::from_raw(re));
    }
}

#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_free_text(text: *mut u8, len: usize) {
    if !text.is_null() {
        drop(Box::from_raw(ptr::slice_from_raw_parts_mut(text, len)));
    }
}
