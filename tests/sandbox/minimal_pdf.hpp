/*
 * Builds a small PDF in memory as one string. The objects are written first and their byte offsets
 * noted, so that the cross-reference table and trailer at the end can point back to them.
 */
#pragma once
// Small valid PDF documents for the conversion paths of the sandbox tests.
#include <cstdio>
#include <string>
#include <vector>

namespace vantorel::testing {

// A valid PDF of `pages` pages of 200x100 points (or `mediaBox`), each a
// filled rectangle.
inline std::string minimalPdf(int pages, const std::string& mediaBox = "0 0 200 100") {
  std::vector<std::string> objects;
  std::string kids;
  // Object 1 is the catalog and 2 the page tree. Page i is object 3 + 2i and its content 4 + 2i,
  // so two pages give "3 0 R 5 0 R ".
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    const std::string content = "0 0 1 rg 10 10 " + std::to_string(20 + 10 * i) + " 50 re f";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + mediaBox + "] /Resources << >> /Contents " +
                      std::to_string(4 + 2 * i) + " 0 R >>");
    // Length counts the content alone, without the line breaks around it.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset must be taken before the object is appended.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[32];
    // A cross-reference entry is exactly 20 bytes, including the space before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace vantorel::testing
