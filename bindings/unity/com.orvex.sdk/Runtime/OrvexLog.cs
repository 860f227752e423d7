using System;
using Orvex.Interop;

namespace Orvex
{
    /// <summary>The levels of OrvexWriteLog; the values are the library's.</summary>
    public enum OrvexLogLevel
    {
        Info = 1,
        Warn = 2,
        Error = 3,
        /// <summary>Writes the line, then ends the process.</summary>
        Fatal = 4,
    }

    /// <summary>
    /// Lines to the console and the crash and log reporter ("[tag]message"), and categorised records for
    /// the reporter's log recorder. A text is cut at its first NUL character; null counts as empty; a lone
    /// surrogate is written as U+FFFD.
    /// </summary>
    public static class OrvexLog
    {
        public static void Write(OrvexLogLevel level, string tag, string message)
        {
            if (level < OrvexLogLevel.Info || level > OrvexLogLevel.Fatal)
                throw new ArgumentOutOfRangeException("level", level, "OrvexLogLevel is Info, Warn, Error or Fatal");
            OrvexNative.OrvexWriteLog((int)level, Utf8.TerminatedReplacing(tag ?? string.Empty),
                                      Utf8.TerminatedReplacing(message ?? string.Empty));
        }

        public static void Info(string tag, string message) { Write(OrvexLogLevel.Info, tag, message); }
        public static void Warn(string tag, string message) { Write(OrvexLogLevel.Warn, tag, message); }
        public static void Error(string tag, string message) { Write(OrvexLogLevel.Error, tag, message); }

        /// <summary>Writes the line and ends the process at once: no managed code runs afterwards.</summary>
        public static void Fatal(string tag, string message) { Write(OrvexLogLevel.Fatal, tag, message); }

        /// <summary>Hands one categorised record to the reporter's log recorder.</summary>
        public static unsafe void Record(string category, string log)
        {
            fixed (byte* categoryText = Utf8.TerminatedReplacing(category ?? string.Empty))
            fixed (byte* logText = Utf8.TerminatedReplacing(log ?? string.Empty))
            {
                var record = new OrvexLogRecord { category = new IntPtr(categoryText), log = new IntPtr(logText) };
                OrvexNative.OrvexWriteLogRecord(ref record);
            }
        }
    }
}
