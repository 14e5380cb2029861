//! The grep tool's regular-expression engine: Rust's `regex` crate, which decides a match in time
//! linear in the text, with Unicode classes, case folding and word boundaries. Every pattern is
//! compiled by it first, and its answer on a line is the answer: what it refuses is refused with its
//! own error text, what it accepts matches the lines it matches.
//!
//! Besides the pattern itself, the pattern's syntax tree (as the crate's own parser reads it) gives:
//! - a line form for searching a whole file buffer at once: the same expression with "^", "$", "\A"
//!   and "\z" at line ends and no class taking a line feed, so that a match never leaves its line.
//!   A Unicode word boundary, which the crate's fast automaton cannot decide (it gives up at the first
//!   non-ASCII byte and falls back to its slow engines), is rewritten where the character next to it
//!   is known to be a word character or not (at either end of the expression, as in `\bword\b`), and
//!   left out anywhere else: the line form then matches more than the pattern, and each line it finds
//!   is decided by the pattern itself. So is a line start asked for after an end-of-line or ASCII
//!   word-boundary assertion at the same place (`$^`, `(?-u:\b)^`), which the crate's automaton never
//!   takes within a buffer although the line alone matches. The line form is written out and compiled
//!   again, and is used only when the crate reads what was written back as the same tree, and not for
//!   a pattern that asks for a line feed (which no line holds);
//! - the runs of characters that every match holds in a row, each position with the few characters
//!   that case folding allows there, for a literal search ahead of the expression.
//!
//! The C interface: a pattern is compiled once; each thread that matches takes a clone of its own
//! (the compiled program is shared, the matching scratch space is not); every handle is freed by the
//! caller. No panic crosses the interface: one is caught and reported as a failure.

use regex::bytes::{Regex, RegexBuilder};
use regex_syntax::hir::{
    Anchor, Class, ClassBytes, ClassBytesRange, ClassUnicode, ClassUnicodeRange, Group, Hir, HirKind,
    Literal, Repetition, WordBoundary,
};
use regex_syntax::ParserBuilder;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::ptr;

pub struct LinearRegex {
    exact: Regex,
    line_form: Option<Regex>,
    line_form_exact: bool,
    runs: Vec<u32>,
}

/// Hands a text to C: the bytes stay valid until `kestrune_linear_regex_free_text`.
unsafe fn give_text(text: String, out: *mut *mut u8, out_len: *mut usize) {
    let boxed = text.into_bytes().into_boxed_slice();
    *out_len = boxed.len();
    *out = Box::into_raw(boxed) as *mut u8;
}

/// Room for the compiled program, as ripgrep gives it: ten times the crate's own default, so that the
/// patterns that ripgrep takes are taken and those it refuses as too big are refused with the same text.
const SIZE_LIMIT: usize = 100 << 20;
/// Room for each thread's lazily built automaton; past it the crate falls back to its slower engines.
const DFA_SIZE_LIMIT: usize = 64 << 20;

fn builder(pattern: &str, case_insensitive: bool) -> RegexBuilder {
    let mut b = RegexBuilder::new(pattern);
    b.case_insensitive(case_insensitive).size_limit(SIZE_LIMIT).dfa_size_limit(DFA_SIZE_LIMIT);
    b
}

/// The syntax tree as the crate reads the pattern (its parser with the crate's options: a byte
/// expression, so invalid UTF-8 may be matched where Unicode is switched off).
fn parse(pattern: &str, case_insensitive: bool) -> Option<Hir> {
    ParserBuilder::new().case_insensitive(case_insensitive).allow_invalid_utf8(true).build().parse(pattern).ok()
}

fn unicode_class(pattern: &str) -> ClassUnicode {
    match parse(pattern, false).map(Hir::into_kind) {
        Some(HirKind::Class(Class::Unicode(c))) => c,
        _ => ClassUnicode::empty(),
    }
}

#[derive(Clone, Copy, PartialEq)]
enum Wordness {
    Word,
    NotWord,
}

struct LineForm {
    /// The line form matches exactly the lines that the pattern matches.
    exact: bool,
    /// A match of the line form may take a line feed (the pattern asks for one). No line holds one, so
    /// that part of the pattern never matches; but a match across lines need not end on the first line
    /// with a match when the crate falls back from its automaton, so there is no line form then.
    crosses_lines: bool,
    word: ClassUnicode,
    line_feed: ClassUnicode,
}

impl LineForm {
    fn new() -> LineForm {
        LineForm {
            exact: true,
            crosses_lines: false,
            word: unicode_class(r"\w"),
            line_feed: ClassUnicode::new([ClassUnicodeRange::new('\n', '\n')]),
        }
    }

    /// Whether every character `h` can match is a word character, or none is; none for anything
    /// other than one character.
    fn wordness(&self, h: &Hir) -> Option<Wordness> {
        let class = match h.kind() {
            HirKind::Literal(Literal::Unicode(c)) => ClassUnicode::new([ClassUnicodeRange::new(*c, *c)]),
            HirKind::Class(Class::Unicode(c)) => c.clone(),
            _ => return None,
        };
        let mut inside = class.clone();
        inside.intersect(&self.word);
        if inside == class {
            Some(Wordness::Word)
        } else if inside.ranges().is_empty() {
            Some(Wordness::NotWord)
        } else {
            None
        }
    }

    /// What a Unicode word boundary `b` at an end of the expression, next to a character of
    /// `neighbour` kind, asks of the character beyond it: a word character, or a character that is not
    /// one (or the line's end).
    fn edge(&self, b: &Hir, neighbour: &Hir, at_start: bool) -> Option<Hir> {
        let negated = match b.kind() {
            HirKind::WordBoundary(WordBoundary::Unicode) => false,
            HirKind::WordBoundary(WordBoundary::UnicodeNegate) => true,
            _ => return None,
        };
        let beyond_is_word = (self.wordness(neighbour)? == Wordness::Word) == negated;
        if beyond_is_word {
            return Some(Hir::class(Class::Unicode(self.word.clone())));
        }
        let mut other = self.word.clone();
        other.union(&self.line_feed);
        other.negate();
        let end = Hir::anchor(if at_start { Anchor::StartLine } else { Anchor::EndLine });
        Some(Hir::group(Group {
            kind: regex_syntax::hir::GroupKind::NonCapturing,
            hir: Box::new(Hir::alternation(vec![end, Hir::class(Class::Unicode(other))])),
        }))
    }

    /// The expression at the top: its groups and alternatives are tops too; a sequence's word
    /// boundaries at either end are rewritten where they can be.
    fn top(&mut self, h: &Hir) -> Hir {
        match h.kind() {
            HirKind::Group(g) => Hir::group(Group { kind: g.kind.clone(), hir: Box::new(self.top(&g.hir)) }),
            HirKind::Alternation(v) => Hir::alternation(v.iter().map(|x| self.top(x)).collect()),
            HirKind::Concat(v) => {
                let n = v.len();
                let mut first = 0;
                let mut last = n;
                let mut out = Vec::with_capacity(n);
                if n >= 2 {
                    if let Some(e) = self.edge(&v[0], &v[1], true) {
                        out.push(e);
                        first = 1;
                    }
                }
                let mut suffix = None;
                if last - first >= 2 {
                    suffix = self.edge(&v[n - 1], &v[n - 2], false);
                    if suffix.is_some() {
                        last = n - 1;
                    }
                }
                // The start edge ends on a character or at a line's start: nothing is pending after it.
                let mut pending = false;
                for x in &v[first..last] {
                    out.push(self.inner(x, pending));
                    pending = end_pending(x, pending);
                }
                out.extend(suffix);
                Hir::concat(out)
            }
            _ => self.inner(h, false),
        }
    }

    /// `h` as it stands in the line form; `pending`: an end-of-line or ASCII word boundary assertion
    /// may have been passed at this position (see `end_pending`).
    fn inner(&mut self, h: &Hir, pending: bool) -> Hir {
        match h.kind() {
            HirKind::Empty => Hir::empty(),
            HirKind::Literal(lit) => {
                if matches!(lit, Literal::Unicode('\n') | Literal::Byte(b'\n')) {
                    self.crosses_lines = true;
                }
                Hir::literal(lit.clone())
            }
            HirKind::Class(Class::Unicode(c)) => {
                let mut d = c.clone();
                d.difference(&self.line_feed);
                if d.ranges().is_empty() {
                    self.crosses_lines = true;
                    return Hir::class(Class::Unicode(c.clone()));
                }
                Hir::class(Class::Unicode(d))
            }
            HirKind::Class(Class::Bytes(c)) => {
                let mut d = c.clone();
                d.difference(&ClassBytes::new([ClassBytesRange::new(b'\n', b'\n')]));
                if d.ranges().is_empty() {
                    self.crosses_lines = true;
                    return Hir::class(Class::Bytes(c.clone()));
                }
                Hir::class(Class::Bytes(d))
            }
            // The crate's automaton decides a line start only right after the line feed, before the
            // end and word-boundary assertions at that place: a line start asked for after one of them
            // (`$^`, `(?-u:\b)^`) would never match there. It is left out instead, and each line found is
            // decided by the pattern.
            HirKind::Anchor(Anchor::StartText | Anchor::StartLine) if pending => {
                self.exact = false;
                Hir::empty()
            }
            // A line alone is the searched text: its start and end are the line's.
            HirKind::Anchor(Anchor::StartText | Anchor::StartLine) => Hir::anchor(Anchor::StartLine),
            HirKind::Anchor(Anchor::EndText | Anchor::EndLine) => Hir::anchor(Anchor::EndLine),
            HirKind::WordBoundary(WordBoundary::Unicode | WordBoundary::UnicodeNegate) => {
                self.exact = false;
                Hir::empty()
            }
            // An ASCII boundary is the automaton's own; a line feed is no word character, as the
            // line's ends are not.
            HirKind::WordBoundary(b) => Hir::word_boundary(b.clone()),
            HirKind::Repetition(r) => {
                // Each round after the first starts where the one before it ended.
                let entry = pending || end_pending(&r.hir, pending);
                let mut hir = self.inner(&r.hir, entry);
                // A repeated assertion that was left out: the crate prints a bare empty expression as
                // nothing, so the repetition would take the item before it (`[а-я]\b{2}` would read as
                // `[а-я]{2}`). An empty group keeps the repetition on nothing.
                if matches!(hir.kind(), HirKind::Empty) {
                    hir = Hir::group(Group { kind: regex_syntax::hir::GroupKind::NonCapturing, hir: Box::new(hir) });
                }
                Hir::repetition(Repetition { kind: r.kind.clone(), greedy: r.greedy, hir: Box::new(hir) })
            }
            HirKind::Group(g) => {
                Hir::group(Group { kind: g.kind.clone(), hir: Box::new(self.inner(&g.hir, pending)) })
            }
            HirKind::Concat(v) => {
                let mut pending = pending;
                let mut out = Vec::with_capacity(v.len());
                for x in v {
                    out.push(self.inner(x, pending));
                    pending = end_pending(x, pending);
                }
                Hir::concat(out)
            }
            HirKind::Alternation(v) => Hir::alternation(v.iter().map(|x| self.inner(x, pending)).collect()),
        }
    }
}

/// Whether, right after `h` (entered with `pending` as it stands there), an assertion that the crate's
/// automaton decides before the next byte may have been passed since the last character: the end of a
/// line or of the text, or an ASCII word boundary. A Unicode word boundary does not count: the line form
/// leaves it out or puts a character in its place. Errs on the side of true.
fn end_pending(h: &Hir, pending: bool) -> bool {
    match h.kind() {
        HirKind::Empty => pending,
        HirKind::Literal(_) | HirKind::Class(_) => false,
        HirKind::Anchor(Anchor::StartText | Anchor::StartLine) => pending,
        HirKind::Anchor(Anchor::EndText | Anchor::EndLine) => true,
        HirKind::WordBoundary(WordBoundary::Unicode | WordBoundary::UnicodeNegate) => pending,
        HirKind::WordBoundary(_) => true,
        HirKind::Repetition(r) => {
            let entry = pending || end_pending(&r.hir, pending);
            entry || end_pending(&r.hir, entry)
        }
        HirKind::Group(g) => end_pending(&g.hir, pending),
        HirKind::Concat(v) => v.iter().fold(pending, |p, x| end_pending(x, p)),
        HirKind::Alternation(v) => v.iter().any(|x| end_pending(x, pending)),
    }
}

/// A tree as its matches see it: without the groups that capture nothing (the printer writes the flags
/// of a piece as such a group), sequences and alternatives inside others of their kind opened up.
fn plain_tree(h: &Hir) -> Hir {
    match h.kind() {
        HirKind::Group(g) if g.kind == regex_syntax::hir::GroupKind::NonCapturing => plain_tree(&g.hir),
        HirKind::Group(g) => Hir::group(Group { kind: g.kind.clone(), hir: Box::new(plain_tree(&g.hir)) }),
        HirKind::Repetition(r) => Hir::repetition(Repetition {
            kind: r.kind.clone(),
            greedy: r.greedy,
            hir: Box::new(plain_tree(&r.hir)),
        }),
        HirKind::Concat(v) => {
            let mut out = Vec::new();
            for x in v.iter().map(plain_tree) {
                match x.into_kind() {
                    HirKind::Concat(inner) => out.extend(inner),
                    HirKind::Empty => {}
                    other => out.push(hir_of(other)),
                }
            }
            Hir::concat(out)
        }
        HirKind::Alternation(v) => {
            let mut out = Vec::new();
            for x in v.iter().map(plain_tree) {
                match x.into_kind() {
                    HirKind::Alternation(inner) => out.extend(inner),
                    other => out.push(hir_of(other)),
                }
            }
            Hir::alternation(out)
        }
        _ => h.clone(),
    }
}

fn hir_of(kind: HirKind) -> Hir {
    match kind {
        HirKind::Empty => Hir::empty(),
        HirKind::Literal(l) => Hir::literal(l),
        HirKind::Class(c) => Hir::class(c),
        HirKind::Anchor(a) => Hir::anchor(a),
        HirKind::WordBoundary(w) => Hir::word_boundary(w),
        HirKind::Repetition(r) => Hir::repetition(r),
        HirKind::Group(g) => Hir::group(g),
        HirKind::Concat(v) => Hir::concat(v),
        HirKind::Alternation(v) => Hir::alternation(v),
    }
}

/// The sequence of items that every match passes through in order: the top's groups and sequences
/// opened up.
fn flatten<'a>(h: &'a Hir, out: &mut Vec<&'a Hir>) {
    match h.kind() {
        HirKind::Group(g) => flatten(&g.hir, out),
        HirKind::Concat(v) => v.iter().for_each(|x| flatten(x, out)),
        _ => out.push(h),
    }
}

/// The runs of characters that every match holds one after another, each position with the at most
/// four characters it may be, as 32-bit words: per position its count and characters, 0 after each run.
fn literal_runs(h: &Hir) -> Vec<u32> {
    let mut items = Vec::new();
    flatten(h, &mut items);
    let mut out = Vec::new();
    let mut in_run = false;
    let end_run = |out: &mut Vec<u32>, in_run: &mut bool| {
        if *in_run {
            out.push(0);
        }
        *in_run = false;
    };
    for item in items {
        let chars: Option<Vec<char>> = match item.kind() {
            HirKind::Literal(Literal::Unicode(c)) => Some(vec![*c]),
            HirKind::Class(Class::Unicode(c)) => {
                let count: u32 = c.ranges().iter().map(|r| r.end() as u32 - r.start() as u32 + 1).sum();
                if count <= 4 {
                    Some(c.iter().flat_map(|r| r.start()..=r.end()).collect())
                } else {
                    None
                }
            }
            // Takes no character: the characters on either side stay next to each other.
            HirKind::Anchor(_) | HirKind::WordBoundary(_) | HirKind::Empty => continue,
            _ => None,
        };
        match chars {
            Some(chars) => {
                out.push(chars.len() as u32);
                out.extend(chars.iter().map(|&c| c as u32));
                in_run = true;
            }
            None => end_run(&mut out, &mut in_run),
        }
    }
    end_run(&mut out, &mut in_run);
    out
}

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
        let exact = builder(text, case_insensitive).build().map_err(|e| e.to_string())?;
        let mut line_form = None;
        let mut line_form_exact = false;
        let mut runs = Vec::new();
        if let Some(hir) = parse(text, case_insensitive) {
            runs = literal_runs(&hir);
            let mut form = LineForm::new();
            let rewritten = form.top(&hir);
            // The tree is already case-folded: the printed form is compiled as it stands, and only when
            // the crate reads the print back as the same tree.
            let printed = rewritten.to_string();
            let same = parse(&printed, false).map_or(false, |back| plain_tree(&back) == plain_tree(&rewritten));
            if same && !form.crosses_lines {
                if let Ok(re) = builder(&printed, false).build() {
                    line_form = Some(re);
                    line_form_exact = form.exact;
                }
            }
        }
        Ok(LinearRegex { exact, line_form, line_form_exact, runs })
    });
    match built {
        Ok(Ok(re)) => Box::into_raw(Box::new(re)),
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
    let copy = catch_unwind(AssertUnwindSafe(|| LinearRegex {
        exact: re.exact.clone(),
        line_form: re.line_form.clone(),
        line_form_exact: re.line_form_exact,
        runs: re.runs.clone(),
    }));
    match copy {
        Ok(copy) => Box::into_raw(Box::new(copy)),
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
    match catch_unwind(AssertUnwindSafe(|| re.exact.is_match(haystack))) {
        Ok(found) => i32::from(found),
        Err(_) => -1,
    }
}

/// What the line form is: 0 when there is none (each line must be matched alone), 1 when each of its
/// matches lies on a line that the pattern matches, 2 when a line it finds must still be matched by the
/// pattern.
#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_line_form(re: *const LinearRegex) -> i32 {
    if re.is_null() {
        return 0;
    }
    let re = &*re;
    match (&re.line_form, re.line_form_exact) {
        (None, _) => 0,
        (Some(_), true) => 1,
        (Some(_), false) => 2,
    }
}

/// Where the earliest-ending match of the line form in text[start..] ends (the text before `start`
/// counts as what stands before it); -1 when there is none, -2 when the matcher failed or there is
/// no line form.
#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_line_form_end(
    re: *const LinearRegex,
    text: *const u8,
    len: usize,
    start: usize,
) -> i64 {
    if re.is_null() {
        return -2;
    }
    let re = &*re;
    let form = match &re.line_form {
        Some(form) => form,
        None => return -2,
    };
    let haystack: &[u8] = if len == 0 { &[] } else { std::slice::from_raw_parts(text, len) };
    if start > haystack.len() {
        return -1;
    }
    match catch_unwind(AssertUnwindSafe(|| form.shortest_match_at(haystack, start))) {
        Ok(Some(end)) => end as i64,
        Ok(None) => -1,
        Err(_) => -2,
    }
}

/// The literal runs (see `literal_runs`); valid while `re` lives.
#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_literal_runs(re: *const LinearRegex, len: *mut usize) -> *const u32 {
    if re.is_null() {
        *len = 0;
        return ptr::null();
    }
    let re = &*re;
    *len = re.runs.len();
    re.runs.as_ptr()
}

/// The line form as the crate reads it (for tests); empty when there is none.
#[no_mangle]
pub unsafe extern "C" fn kestrune_linear_regex_line_form_text(
    re: *const LinearRegex,
    out: *mut *mut u8,
    out_len: *mut usize,
) {
    let text = if re.is_null() { String::new() } else { (*re).line_form.as_ref().map(|r| r.as_str().to_string()).unwrap_or_default() };
    give_text(text, out, out_len);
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
