using System;
using System.Text;

namespace Orvex.Interop
{
    /// <summary>Texts for the native side: UTF-8 with one terminating NUL.</summary>
    public static class Utf8
    {
        static readonly UTF8Encoding Strict = new UTF8Encoding(false, true);
        static readonly UTF8Encoding Replacing = new UTF8Encoding(false, false);

        /// <summary>The text as NUL-terminated UTF-8, or null for null.</summary>
        /// <exception cref="EncoderFallbackException">The text holds a lone surrogate.</exception>
        public static byte[] Terminated(string text)
        {
            return Encode(Strict, text);
        }

        /// <summary>As <see cref="Terminated"/>, with U+FFFD for each lone surrogate: for texts that are
        /// only shown, such as log lines, where a damaged character must not cost the whole line.</summary>
        public static byte[] TerminatedReplacing(string text)
        {
            return Encode(Replacing, text);
        }

        static byte[] Encode(UTF8Encoding encoding, string text)
        {
            if (text == null) return null;
            var bytes = new byte[encoding.GetByteCount(text) + 1];
            encoding.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        /// <summary>As <see cref="Terminated"/>, refusing a text the native side would cut at an inner NUL.</summary>
        public static byte[] TerminatedWhole(string text, string what)
        {
            if (text == null) throw new ArgumentNullException(what);
            if (text.IndexOf('\0') >= 0)
                throw new ArgumentException(what + " must not contain NUL characters: the native side ends it at the first one", what);
            return Terminated(text);
        }

        /// <summary>Decodes <paramref name="length"/> bytes at <paramref name="data"/>; null for a null pointer.</summary>
        public static unsafe string Decode(IntPtr data, int length)
        {
            if (data == IntPtr.Zero) return null;
            return length == 0 ? string.Empty : Encoding.UTF8.GetString((byte*)data, length);
        }
    }
}
