// The rules that the page shares with the connector, so that a card's preview shows what the
// connector would run: the international form of a number, the encoding of a value put into a URL,
// placeholder expansion and the Windows command line; and the page's own line of arguments. Pure
// functions of their arguments; Node loads this file too, for the tests of
// testdata/rules_cases.json that the connector's tests read as well.
'use strict';

// --- Arguments as one line of text -------------------------------------------------------------
// White space separates arguments. A double-quoted part keeps its spaces and may sit inside a
// word; within it a doubled quote stands for one quote. Backslashes are plain characters, so
// Windows paths are written as they are. An unclosed quote runs to the end of the line.
function parseArgs(text) {
  const out = [];
  let cur = null;
  for (let i = 0; i < text.length;) {
    const c = text[i];
    if (/\s/.test(c)) {
      if (cur !== null) out.push(cur);
      cur = null;
      i++;
    } else if (c === '"') {
      cur = cur === null ? '' : cur;
      for (i++; i < text.length; i++) {
        if (text[i] !== '"') { cur += text[i]; continue; }
        if (text[i + 1] !== '"') { i++; break; }
        cur += '"';
        i++;
      }
    } else {
      cur = (cur === null ? '' : cur) + c;
      i++;
    }
  }
  if (cur !== null) out.push(cur);
  return out;
}

// The line that parseArgs reads back as exactly this list.
function formatArgs(list) {
  return list.map((a) => {
    const s = String(a);
    return s !== '' && !/[\s"]/.test(s) ? s : '"' + s.replace(/"/g, '""') + '"';
  }).join(' ');
}

// --- What an action would start ------------------------------------------------------------
// text without the leading and trailing characters of Unicode's White_Space, as the connector
// trims: String.prototype.trim also takes U+FEFF and leaves U+0085.
const WHITE_SPACE_ENDS = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
function trimSpace(text) {
  return text.replace(WHITE_SPACE_ENDS, '');
}

// The code that a default country setting stands for: trimmed, one leading "+" removed.
function defaultCountry(setting) {
  return trimSpace(setting).replace(/^\+/, '');
}

// number in international form: "00" and, with a country code, a national "0" become "+".
function toE164(number, country) {
  const digits = trimSpace(number).replace(/[ .\-()]/g, '');
  if (digits === '' || digits[0] === '+') return digits;
  if (digits.startsWith('00')) return '+' + digits.slice(2);
  if (digits[0] === '0' && country !== '') return '+' + country + digits.slice(1);
  return digits;
}

// Inserted values are percent-encoded in URLs: the unreserved characters stay, every other UTF-8
// byte becomes %XX.
function urlEncode(value) {
  let out = '';
  for (const b of new TextEncoder().encode(value)) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// template with the call's values in place of {number}, {name} and {e164}, in one pass.
function expand(template, call, country, encode) {
  const values = { number: call.number, name: call.name, e164: toE164(call.number, country) };
  return template.replace(/\{(number|name|e164)\}/g, (m, k) => (encode ? urlEncode(values[k]) : values[k]));
}

// One element of a Windows command line, as the C run-time splits it back.
function winArg(s) {
  if (s === '') return '""';
  if (!/[ \t"\\]/.test(s)) return s;
  const open = /[ \t]/.test(s);
  let out = open ? '"' : '';
  let slashes = 0;
  for (const ch of s) {
    if (ch === '\\') { slashes++; continue; }
    out += ch === '"' ? '\\'.repeat(2 * slashes + 1) + '"' : '\\'.repeat(slashes) + ch;
    slashes = 0;
  }
  return out + '\\'.repeat(open ? 2 * slashes : slashes) + (open ? '"' : '');
}

// The command line that starts program with args, as the connector writes it.
function commandLine(program, args) {
  return [program].concat(args).map(winArg).join(' ');
}

// --- What the page checks before a save ------------------------------------------------------
// Each check gives a list of problems { field, level, code, detail }: an "error" blocks the save
// (the action would fail, or do something else than meant), a "warning" only says what looks
// wrong. The connector itself accepts all of it, as it always has.

// Whether an argument line leaves a double quote open: parseArgs would then run it to the end.
function quoteLeftOpen(text) {
  let open = false;
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '"') continue;
    if (open && text[i + 1] === '"') { i++; continue; }
    open = !open;
  }
  return open;
}

// A default country: empty, or one to three digits after an optional "+".
function checkCountry(setting) {
  const s = trimSpace(setting);
  return s === '' || /^\+?[0-9]{1,3}$/.test(s) ? [] : [{ field: 'country', level: 'error', code: 'country', detail: s }];
}

const PLACEHOLDER_NAMES = ['number', 'name', 'e164'];

// The placeholders written in a template that expansion does not know, each once, as written.
function unknownPlaceholders(template) {
  const found = [];
  for (const m of template.matchAll(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g)) {
    if (!PLACEHOLDER_NAMES.includes(m[1]) && !found.includes(m[0])) found.push(m[0]);
  }
  return found;
}

// A URL template: present, absolute (a scheme of two characters or more, so that a drive letter is
// not one; http and https with "//" and a host), no white space in its host; warnings for another
// scheme. The checks read the template as written, before expansion.
function checkURL(url) {
  if (trimSpace(url) === '') return [{ field: 'url', level: 'error', code: 'empty_url' }];
  const m = /^([A-Za-z][A-Za-z0-9+.\-]+):(.*)$/s.exec(url);
  if (!m) return [{ field: 'url', level: 'error', code: 'url_relative' }];
  const scheme = m[1].toLowerCase();
  const rest = m[2];
  const web = scheme === 'http' || scheme === 'https';
  if (web && !/^\/\/[^/?#]/.test(rest)) return [{ field: 'url', level: 'error', code: 'url_relative' }];
  const out = [];
  if (rest.startsWith('//')) {
    const authority = /^\/\/([^/?#]*)/.exec(rest)[1];
    const host = authority.slice(authority.lastIndexOf('@') + 1);
    if (/\s/.test(host)) out.push({ field: 'url', level: 'error', code: 'url_host_space', detail: host });
  }
  if (!web) out.push({ field: 'url', level: 'warning', code: 'url_scheme', detail: m[1] });
  return out;
}

// The problems of placeholders that expansion does not know, in a field's text.
function unknownIn(field, text) {
  return unknownPlaceholders(text).map((p) => ({ field, level: 'warning', code: 'placeholder', detail: p }));
}

// An action that starts a program: a.path and a.dir as written, and its line of arguments as typed
// (argsLine), or the line that shows its list (a.args) when there is no line.
function checkExec(a, argsLine) {
  const line = typeof argsLine === 'string' ? argsLine : formatArgs(a.args || []);
  const out = [];
  if (trimSpace(a.path || '') === '') out.push({ field: 'path', level: 'error', code: 'empty_path' });
  if (quoteLeftOpen(line)) out.push({ field: 'args', level: 'error', code: 'args_quote' });
  return out.concat(unknownIn('path', a.path || ''), unknownIn('dir', a.dir || ''), unknownIn('args', line));
}

// An action that opens a URL: a.url as written.
function checkOpenURL(a) {
  return checkURL(a.url || '').concat(unknownIn('url', a.url || ''));
}

module.exports = {
  parseArgs, formatArgs, trimSpace, defaultCountry, toE164, urlEncode, expand, winArg, commandLine,
  quoteLeftOpen, checkCountry, checkURL, checkExec, checkOpenURL,
};
